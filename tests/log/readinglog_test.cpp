// SPDX-License-Identifier: GPL-3.0-or-later
// Forming log rows from the panel: numbering, time and unit texts, the repeat rule, long texts.
#include "readinglog.h"

#include <gtest/gtest.h>

using km::TReadingLog;
using km::TReadingTable;

namespace {
// One fixed instant is used for every reading, so readings in a case differ only in their texts
// and units.
const QDateTime kWhen(QDate(2024, 3, 5), QTime(14, 7, 9));

// One panel frame as the tests feed it: the main and sub display texts, whether the ohm unit is
// lit, and its unit index.
struct Reading {
    QString main, sub;
    bool ohm;
    int unit;
};
} // namespace

// timeText gives a fixed 19-character date and time where the separator argument replaces only the
// colons of the time part; year 987 is zero-padded to four digits. unitText is empty whenever ohm
// is off, whatever the index, and otherwise maps 0, 1 and 2 to Ohm, mOhm and KOhm.
TEST(ReadingLog, TimeAndUnitTexts) {
    EXPECT_EQ(km::timeText(kWhen, u':'), QStringLiteral("2024-03-05 14:07:09"));
    EXPECT_EQ(km::timeText(QDateTime(QDate(987, 12, 31), QTime(0, 0, 1)), u'.'),
              QStringLiteral("0987-12-31 00.00.01"));
    EXPECT_EQ(km::timeText(QDateTime(QDate(2024, 1, 2), QTime(23, 59, 0)), u':').size(), 19);

    struct Case {
        bool ohm;
        int unit;
        const char* text;
    };
    const Case cases[] = {{false, 0, ""},   {false, 1, ""},    {false, 2, ""},
                          {true, 0, "Ohm"}, {true, 1, "mOhm"}, {true, 2, "KOhm"}};
    for (const Case& c : cases)
        EXPECT_EQ(km::unitText(c.ohm, c.unit), QString::fromLatin1(c.text));
}

// AppendReading takes main, sub, the ohm flag, the unit index, the repeat flag and the time, and
// returns whether a row was stored. Here the stored row gets number 1, the time with ':'
// separators, and the texts exactly as given.
TEST(ReadingLog, RowsAreFilledFromThePanel) {
    TReadingTable t;
    TReadingLog log(t);
    log.setTimeSeparator(u':');
    // Unit index 1 with ohm on gives the unit text mOhm.
    EXPECT_TRUE(log.AppendReading(QStringLiteral(" 0.1234"), QStringLiteral("0.000"), true, 1, true, kWhen));
    ASSERT_EQ(t.recordCount(), 1);
    EXPECT_EQ(t.number(0), 1);
    EXPECT_EQ(t.text(0, TReadingTable::aTime), QStringLiteral("2024-03-05 14:07:09"));
    EXPECT_EQ(t.text(0, TReadingTable::aMValue), QStringLiteral(" 0.1234")); // no trimming
    EXPECT_EQ(t.text(0, TReadingTable::aMUnit), QStringLiteral("mOhm"));
    EXPECT_EQ(t.text(0, TReadingTable::aSValue), QStringLiteral("0.000"));
}

// The number is the row count after the append, not one more than the last number. After two
// readings and three foreign rows numbered 500, 500 and 7 there are five rows, so the third
// reading becomes row six with number 6; after clear, numbering starts again at 1.
TEST(ReadingLog, NumberingFollowsTheRowCount) {
    TReadingTable t;
    TReadingLog log(t);
    // With the repeat flag set, each reading is stored even though it repeats the previous one.
    log.AppendReading("1", "", true, 0, true, kWhen);
    log.AppendReading("2", "", true, 0, true, kWhen);
    EXPECT_EQ(t.number(1), 2);
    // Rows from elsewhere carry their own numbers; the next reading counts rows.
    for (int n : {500, 500, 7}) {
        t.append();
        t.setNumber(n);
        t.post();
    }
    log.AppendReading("3", "", true, 0, true, kWhen);
    EXPECT_EQ(t.number(5), 6);
    t.clear();
    log.AppendReading("4", "", true, 0, true, kWhen);
    EXPECT_EQ(t.number(0), 1);
}

// Without the repeat flag, a reading is stored only when main, sub or the unit text differs from
// the last stored reading, compared case-sensitively and in full. With ohm off, the unit text is
// empty whatever the index, so a change of index alone counts as equal. The remembered reading
// starts blank, so blank frames match it until something else is stored. Readings stored with the
// flag set also become the last stored, so an unticked identical reading after them is refused.
TEST(ReadingLog, RepeatRule) {
    // Two 21-character texts that differ only in the character the table cuts off.
    const QString long1 = QStringLiteral("12345678901234567890A");
    const QString long2 = QStringLiteral("12345678901234567890B");
    struct Case {
        const char* name;
        std::vector<Reading> readings;
        std::vector<bool> repeat;
        std::vector<bool> stored;
    };
    const std::vector<Case> cases = {
        {"identical frames give one row",
         std::vector<Reading>(10, Reading{"1.000", "0.5", true, 0}),
         std::vector<bool>(10, false),
         {true, false, false, false, false, false, false, false, false, false}},
        {"sub display differs", {{"1", "a", true, 0}, {"1", "b", true, 0}}, {false, false}, {true, true}},
        {"case differs", {{"ol", "", true, 0}, {"OL", "", true, 0}}, {false, false}, {true, true}},
        {"unit differs",
         {{"1", "", true, 0}, {"1", "", true, 1}, {"1", "", false, 1}},
         {false, false, false},
         {true, true, true}},
        {"unit off ignores the prefix",
         {{"1", "", false, 1}, {"1", "", false, 2}},
         {false, false},
         {true, false}},
        {"returning value is logged again",
         {{"1", "", true, 0}, {"2", "", true, 0}, {"1", "", true, 0}},
         {false, false, false},
         {true, true, true}},
        {"blank reading skipped until something was logged",
         {{"", "", false, 0}, {"", "", false, 0}, {"5", "", false, 0}, {"", "", false, 0}},
         {false, false, false, false},
         {false, false, true, true}},
        {"ticked logs all, unticking compares with the last stored",
         {{"1", "", true, 0}, {"1", "", true, 0}, {"1", "", true, 0}},
         {true, true, false},
         {true, true, false}},
        {"full text compared beyond 20 characters",
         {{long1, "", true, 0}, {long2, "", true, 0}, {long2, "", true, 0}},
         {false, false, false},
         {true, true, false}},
    };
    for (const Case& c : cases) {
        TReadingTable t;
        TReadingLog log(t);
        for (std::size_t i = 0; i < c.readings.size(); ++i) {
            const Reading& r = c.readings[i];
            // No row is ever left open after a call, whether the reading was stored or refused.
            EXPECT_EQ(log.AppendReading(r.main, r.sub, r.ohm, r.unit, c.repeat[i], kWhen), c.stored[i])
                << c.name << " #" << i;
            EXPECT_FALSE(t.isEditing());
        }
    }
}

// Stored cells keep only 20 characters, while oldValue keeps the full main and sub texts and the
// unit text, which the repeat rule compares against. Clearing the table leaves oldValue as it was,
// so the same reading afterwards is refused and the table stays empty.
TEST(ReadingLog, LongTextsAreCutButRememberedInFull) {
    TReadingTable t;
    TReadingLog log(t);
    const QString main = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    log.AppendReading(main, main, true, 2, false, kWhen);
    EXPECT_EQ(t.text(0, TReadingTable::aMValue), main.left(20));
    EXPECT_EQ(log.oldValue().MValue, main);
    EXPECT_EQ(log.oldValue().SValue, main);
    EXPECT_EQ(log.oldValue().MUnit, QStringLiteral("KOhm"));
    // Clearing does not forget the last logged reading.
    t.clear();
    EXPECT_FALSE(log.AppendReading(main, main, true, 2, false, kWhen));
    EXPECT_EQ(t.recordCount(), 0);
}
