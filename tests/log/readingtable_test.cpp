// SPDX-License-Identifier: GPL-3.0-or-later
// The reading table model: model-tester checks, post and cancel, the code page, conversions.
#include "cp1252.h"
#include "readingtable.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

using km::TReadingTable;

namespace {
// Fills and posts one row through the append, set and post cycle; a nullopt number leaves NO
// empty, and omitted texts are stored empty.
void addRow(TReadingTable& t, std::optional<qint32> no, const QString& time = {}, const QString& m = {},
            const QString& u = {}, const QString& s = {}) {
    t.append();
    t.setNumber(no);
    t.setText(TReadingTable::aTime, time);
    t.setText(TReadingTable::aMValue, m);
    t.setText(TReadingTable::aMUnit, u);
    t.setText(TReadingTable::aSValue, s);
    t.post();
}
} // namespace

// In fatal mode the tester aborts on any inconsistency in signals, counts or indexes. The run
// covers 30 single posts, a cancelled open row, 50 posts inside Bulk, clear, and an append after
// clear. The total is 30 + 50 = 80, because the cancelled row adds nothing.
TEST(ReadingTable, PassesModelTesterThroughAppendsBulkClearAndCancel) {
    TReadingTable t;
    QAbstractItemModelTester tester(&t, QAbstractItemModelTester::FailureReportingMode::Fatal);
    for (int i = 1; i <= 30; ++i)
        addRow(t, i, QStringLiteral("2024-03-05 14:07:09"), QString::number(i * 0.5), QStringLiteral("Ohm"));
    t.append();
    t.setNumber(99);
    t.cancel();
    {
        // Bulk works by scope: posts made while it exists are announced together when it is
        // destroyed.
        TReadingTable::Bulk bulk(t);
        for (int i = 0; i < 50; ++i)
            addRow(t, std::nullopt, {}, QStringLiteral("x"));
    }
    EXPECT_EQ(t.rowCount(), 80);
    t.clear();
    EXPECT_EQ(t.rowCount(), 0);
    addRow(t, 1);
    EXPECT_EQ(t.rowCount(), 1);
}

// Each post emits rowsInserted for its own row, and cancel drops the open row without any signal.
// In the signal, argument 1 is the first inserted row and argument 2 the last.
TEST(ReadingTable, PostAnnouncesRowsCancelLeavesNoTrace) {
    TReadingTable t;
    QSignalSpy inserted(&t, &QAbstractItemModel::rowsInserted);
    addRow(t, 7, QStringLiteral("a"));
    ASSERT_EQ(inserted.size(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 0);

    t.append();
    t.setNumber(8);
    t.setText(TReadingTable::aMValue, QStringLiteral("half"));
    t.cancel();
    EXPECT_EQ(t.recordCount(), 1);
    EXPECT_EQ(inserted.size(), 1);

    // A row left open is dropped by the next append, never stored.
    t.append();
    t.setText(TReadingTable::aMValue, QStringLiteral("left open"));
    t.append();
    t.setNumber(9);
    t.post();
    ASSERT_EQ(t.recordCount(), 2);
    // Row 1 comes from the second append, so the text set on the dropped row does not leak into
    // it.
    EXPECT_EQ(t.text(1, TReadingTable::aMValue), QString());
    EXPECT_EQ(t.number(1), 9);

    {
        TReadingTable::Bulk bulk(t);
        addRow(t, 10);
        addRow(t, 11);
        // Still 2: the two posts inside Bulk have not been announced yet.
        EXPECT_EQ(inserted.size(), 2);
    }
    ASSERT_EQ(inserted.size(), 3);
    EXPECT_EQ(inserted[2][1].toInt(), 2);
    // Bulk announces rows 2 to 3 as one range when it goes out of scope.
    EXPECT_EQ(inserted[2][2].toInt(), 3);
}

// Texts are stored as Windows-1252 bytes cut to 20 characters, with spaces kept. A character
// outside the code page becomes '?', and one outside the basic plane, a surrogate pair in QString,
// becomes a single '?'. Each euro sign is one byte, so 22 of them keep 20. text() and data()
// decode the stored bytes back.
TEST(ReadingTable, TextIsWindows1252CutTo20Characters) {
    struct Case {
        QString in;
        QByteArray stored;
    };
    const Case cases[] = {
        {QStringLiteral("0.1234"), "0.1234"},
        {QStringLiteral("123456789012345678901234"), "12345678901234567890"},
        {QString::fromUtf8("µ°€ü"), "\xB5\xB0\x80\xFC"},
        // No omega in the code page: the unit column uses "Ohm" texts, anything else becomes '?'.
        {QString::fromUtf8("1Ω"), "1?"},
        {QString::fromUtf8("𝄞x"), "?x"},
        {QString::fromUtf8("€€€€€€€€€€€€€€€€€€€€€€"), QByteArray(20, '\x80')},
        {QStringLiteral("  padded  "), "  padded  "},
    };
    for (const Case& c : cases) {
        TReadingTable t;
        addRow(t, 1, {}, c.in);
        EXPECT_EQ(t.textBytes(0, TReadingTable::aMValue).toByteArray(), c.stored) << c.in.toStdString();
        EXPECT_EQ(t.text(0, TReadingTable::aMValue), km::cp1252::decode(c.stored));
        EXPECT_EQ(t.data(t.index(0, TReadingTable::aMValue)).toString(), km::cp1252::decode(c.stored));
    }
}

// Every byte value must decode to a character that encodes back to the same byte, so reading and
// rewriting a stored cell loses nothing.
TEST(ReadingTable, EveryByteSurvivesTheCodec) {
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    EXPECT_EQ(km::cp1252::encode(km::cp1252::decode(all)), all);
}

// columnIndex matches names case-insensitively and returns -1 for unknown ones. The header size
// hint width equals columnWidth. NO holds a signed integer shown right-aligned; a row without a
// number gives an invalid QVariant from data() but an empty string from text().
TEST(ReadingTable, ColumnsByNameTitlesWidthsAndValues) {
    EXPECT_EQ(TReadingTable::columnIndex(u"ano"), 0);
    EXPECT_EQ(TReadingTable::columnIndex(u"AMVALUE"), 2);
    EXPECT_EQ(TReadingTable::columnIndex(u"aSValue"), 4);
    EXPECT_EQ(TReadingTable::columnIndex(u"aValue"), -1);
    EXPECT_EQ(TReadingTable::columnTitles(),
              QStringList({"NO", "Time", "MainValue", "MainUnit", "SubValue"}));
    const int widths[] = {94, 136, 146, 66, 125};
    TReadingTable t;
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(TReadingTable::columnWidth(c), widths[c]);
        EXPECT_EQ(t.headerData(c, Qt::Horizontal, Qt::SizeHintRole).toSize().width(), widths[c]);
        EXPECT_EQ(t.headerData(c, Qt::Horizontal).toString(), TReadingTable::columnTitle(c));
    }
    addRow(t, -42, QStringLiteral("t"));
    addRow(t, std::nullopt);
    EXPECT_EQ(t.data(t.index(0, 0)).toInt(), -42);
    EXPECT_EQ(t.text(0, 0), QStringLiteral("-42"));
    EXPECT_FALSE(t.data(t.index(1, 0)).isValid());
    EXPECT_TRUE(t.data(t.index(0, 0), Qt::TextAlignmentRole).toInt() & Qt::AlignRight);
    EXPECT_EQ(t.text(1, 0), QString());
    EXPECT_EQ(t.text(1, TReadingTable::aTime), QString()); // never stored reads as empty
}

// parseNumber accepts a sign, leading spaces, leading zeros and the full qint32 range. Trailing
// spaces, decimals, an empty text, a bare sign or overflow give nullopt. setFromText fails on text
// that does not parse, setInteger writes an integer into a text column as its decimal text, and it
// refuses 2^40 for NO as outside qint32.
TEST(ReadingTable, NumberConversion) {
    struct Case {
        const char* text;
        std::optional<qint32> value;
    };
    const Case cases[] = {{"12", 12},
                          {"-7", -7},
                          {"+3", 3},
                          {"  5", 5},
                          {"007", 7},
                          {"2147483647", INT32_MAX},
                          {"-2147483648", INT32_MIN},
                          {"2147483648", std::nullopt},
                          {"99999999999999999999", std::nullopt},
                          {"", std::nullopt},
                          {" ", std::nullopt},
                          {"5 ", std::nullopt},
                          {"1.5", std::nullopt},
                          {"x", std::nullopt},
                          {"-", std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(TReadingTable::parseNumber(c.text), c.value) << c.text;

    TReadingTable t;
    t.append();
    EXPECT_FALSE(t.setFromText(TReadingTable::aNO, u"abc"));
    EXPECT_TRUE(t.setFromText(TReadingTable::aNO, u"12"));
    EXPECT_TRUE(t.setInteger(TReadingTable::aMValue, 123456));
    EXPECT_FALSE(t.setInteger(TReadingTable::aNO, qint64(1) << 40));
    t.post();
    EXPECT_EQ(t.number(0), 12);
    EXPECT_EQ(t.text(0, TReadingTable::aMValue), QStringLiteral("123456"));
}

// Rows moved from another table: taken whole into an empty one, added after the rows of one
// that has some (an open row staying open), announced to views once, the source left empty.
TEST(ReadingTable, TakeRowsMovesEveryRowAndAnnouncesThemOnce) {
    // Runs once into an empty table and once into one with a posted row. Both times the target
    // also holds an open row numbered 9, which must stay open across the move.
    for (const bool targetHasRows : {false, true}) {
        TReadingTable from;
        // Every row with i divisible by 3 has no number. The last text has 21 characters, so it is
        // stored cut to 20; the empty view leaves the unit column empty.
        for (int i = 0; i < 70000; ++i) { // more rows than one chunk of the store holds
            from.appendRow(i % 3 ? std::optional<qint32>(i) : std::nullopt,
                           {QByteArrayView("2024-03-05 14:07:09"), QByteArray::number(i), QByteArrayView(),
                            QByteArrayView("twenty-one characters")});
        }
        TReadingTable to;
        QAbstractItemModelTester tester(&to, QAbstractItemModelTester::FailureReportingMode::Fatal);
        if (targetHasRows) addRow(to, 5, "first");
        to.append();
        to.setNumber(9); // an open row
        // Created after the target's own row was posted, so only the signals from takeRows are
        // counted.
        QSignalSpy inserted(&to, &QAbstractItemModel::rowsInserted);
        to.takeRows(from);
        const qsizetype base = targetHasRows ? 1 : 0;
        EXPECT_EQ(inserted.count(), 1) << targetHasRows;
        EXPECT_EQ(from.recordCount(), 0);
        EXPECT_EQ(from.rowCount(), 0);
        ASSERT_EQ(to.recordCount(), base + 70000);
        EXPECT_EQ(to.rowCount(), base + 70000);
        // Checks the first rows, an adjacent pair in the middle and the last row, each shifted by
        // the target's existing rows.
        for (int i : {0, 1, 2, 4095, 4096, 69999}) {
            EXPECT_EQ(to.number(base + i), i % 3 ? std::optional<qint32>(i) : std::nullopt) << i;
            EXPECT_EQ(to.textBytes(base + i, TReadingTable::aMValue), QByteArray::number(i));
            EXPECT_TRUE(to.textBytes(base + i, TReadingTable::aMUnit).isEmpty());
            EXPECT_EQ(to.textBytes(base + i, TReadingTable::aSValue), QByteArrayView("twenty-one character"));
        }
        EXPECT_TRUE(to.isEditing());
        to.post();
        // Posting the still-open row places it after all the moved rows, with its number 9 intact.
        EXPECT_EQ(to.number(to.recordCount() - 1), 9);
    }
}
