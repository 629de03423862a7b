// SPDX-License-Identifier: GPL-3.0-or-later
// One reading as a line of JSON: keys, values, escaping, time offset, verdicts.
#include "readingjson.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>
#include <gtest/gtest.h>

using km::JsonReading;
using km::Verdict;

namespace {

// Parses one output line back as JSON; a parse error or a non-object is a non-fatal failure that
// shows the line, and the test then goes on with the object Qt returns, so later lookups on it
// simply miss.
QJsonObject parsed(const QByteArray& line) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
    EXPECT_EQ(err.error, QJsonParseError::NoError) << line.constData();
    EXPECT_TRUE(doc.isObject());
    return doc.object();
}

// Builds a reading with every field set, so each test changes only what it checks; the display
// texts keep leading spaces to show they are written untrimmed, and the fixed zone of 3600 seconds
// makes the expected offset +01:00.
JsonReading sample() {
    JsonReading r;
    r.device = QStringLiteral("/dev/hidraw3");
    r.serial = QStringLiteral("0001A2");
    r.time = QDateTime(QDate(2026, 3, 5), QTime(14, 7, 9, 250), QTimeZone(3600));
    r.main = QStringLiteral(" 12.34");
    r.sub = QStringLiteral("  100");
    r.unit = QStringLiteral("KOhm");
    r.verdict = Verdict::Pass;
    return r;
}

} // namespace

// The whole line is compared byte for byte, so key order, the compact separators and the absence
// of a trailing newline are all part of the format. The value 12340 is " 12.34" in KOhm, 12.34 ×
// 1000 ohms; the comparator, left unset by sample, is written as "none".
TEST(ReadingJson, OneCompactObjectWithAllKeysInOrder) {
    const QByteArray line = km::readingJson(sample());
    EXPECT_EQ(
        line,
        QByteArray(
            R"({"device":"/dev/hidraw3","serial":"0001A2","time":"2026-03-05T14:07:09.250+01:00",)"
            R"("main":" 12.34","sub":"  100","value":12340,"unit":"KOhm","verdict":"PASS","comparator":"none"})"));
    EXPECT_FALSE(line.contains('\n'));
}

// The value is the main text read as a number and scaled by the unit to ohms: mOhm divides by
// 1000, KOhm multiplies by 1000 and MOhm by a million. Non-numeric texts, an empty text, an empty
// unit or a unit such as V give null, but the key is still present.
TEST(ReadingJson, ValueInOhmsOrNull) {
    struct Case {
        const char* main;
        const char* unit;
        std::optional<double> ohms;
    };
    // For example "12.5" in mOhm gives 0.0125 and " 1.000" in KOhm gives 1000, with the leading
    // space accepted; " OL" and "----" are not numbers.
    const Case cases[] = {
        {"0.1234", "Ohm", 0.1234}, {"12.5", "mOhm", 0.0125}, {" 1.000", "KOhm", 1000.0},
        {"-0.002", "Ohm", -0.002}, {" OL", "KOhm", {}},      {"----", "Ohm", {}},
        {"", "Ohm", {}},           {"12.5", "", {}},         {"12.5", "MOhm", 12500000.0},
        {"12.5", "V", {}},
    };
    for (const Case& c : cases) {
        JsonReading r = sample();
        r.main = QString::fromUtf8(c.main);
        r.unit = QString::fromUtf8(c.unit);
        const QJsonObject o = parsed(km::readingJson(r));
        // Set after parsing, so only the checks below carry the main and unit texts in their
        // failure messages.
        SCOPED_TRACE(std::string(c.main) + " " + c.unit);
        ASSERT_TRUE(o.contains(u"value"));
        if (c.ohms) {
            ASSERT_TRUE(o[u"value"].isDouble());
            EXPECT_EQ(o[u"value"].toDouble(), *c.ohms); // shortest text reads back exactly
        } else {
            EXPECT_TRUE(o[u"value"].isNull());
        }
        // The raw display and unit texts are written beside the derived value unchanged, even when
        // the value is null.
        EXPECT_EQ(o[u"main"].toString(), r.main);
        EXPECT_EQ(o[u"unit"].toString(), r.unit);
    }
}

TEST(ReadingJson, TextsSurviveEscaping) {
    // Display texts come from the wire; whatever they hold must not break the line or the object.
    const QString nasty[] = {QStringLiteral("a\"b"),
                             QStringLiteral("back\\slash"),
                             QStringLiteral("tab\there"),
                             QStringLiteral("new\nline\r"),
                             QString(QChar(0x01)) + QChar(0x1f) + QChar(0x7f),
                             QStringLiteral("Ω µ €"),
                             QString()};
    // Each text goes into all four string fields at once. The line must stay a single line with no
    // raw newline or carriage return, and every field must read back equal, including control
    // characters, non-ASCII symbols and the empty string.
    for (const QString& text : nasty) {
        JsonReading r = sample();
        r.main = text;
        r.sub = text;
        r.device = text;
        r.serial = text;
        const QByteArray line = km::readingJson(r);
        EXPECT_FALSE(line.contains('\n'));
        EXPECT_FALSE(line.contains('\r'));
        const QJsonObject o = parsed(line);
        EXPECT_EQ(o[u"main"].toString(), text);
        EXPECT_EQ(o[u"sub"].toString(), text);
        EXPECT_EQ(o[u"device"].toString(), text);
        EXPECT_EQ(o[u"serial"].toString(), text);
    }
}

// isoTimeWithOffset always writes milliseconds and the numeric offset of the date-time's own zone.
// UTC gives +00:00 rather than Z, and -(5 × 3600 + 30 × 60) = -19800 seconds gives -05:30. A named
// zone gives the offset in force on that day: +02:00 in summer and +01:00 in winter here.
TEST(ReadingJson, TimeCarriesTheOffsetInForce) {
    struct Case {
        QDateTime when;
        const char* text;
    };
    const Case cases[] = {
        {QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), QTimeZone::utc()), "2026-01-02T03:04:05.000+00:00"},
        {QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 7), QTimeZone(-(5 * 3600 + 30 * 60))),
         "2026-01-02T03:04:05.007-05:30"},
        {QDateTime(QDate(2026, 7, 1), QTime(12, 0), QTimeZone("Europe/Berlin")),
         "2026-07-01T12:00:00.000+02:00"},
        {QDateTime(QDate(2026, 12, 1), QTime(12, 0), QTimeZone("Europe/Berlin")),
         "2026-12-01T12:00:00.000+01:00"},
    };
    for (const Case& c : cases) {
        // Guards against a zone the system cannot resolve, which would leave nothing meaningful to
        // compare; the assert stops the test.
        ASSERT_TRUE(c.when.isValid());
        EXPECT_EQ(km::isoTimeWithOffset(c.when), QString::fromLatin1(c.text));
        // A reader that knows ISO 8601 gets the same instant back.
        EXPECT_EQ(QDateTime::fromString(km::isoTimeWithOffset(c.when), Qt::ISODateWithMs).toMSecsSinceEpoch(),
                  c.when.toMSecsSinceEpoch());
    }
}

// verdictOf gives Pass for the first flag alone and Fail for the second alone; neither or both
// give None. In the line, Pass and Fail are written in upper case and None in lower case.
TEST(ReadingJson, Verdicts) {
    EXPECT_EQ(km::verdictOf(true, false), Verdict::Pass);
    EXPECT_EQ(km::verdictOf(false, true), Verdict::Fail);
    EXPECT_EQ(km::verdictOf(false, false), Verdict::None);
    EXPECT_EQ(km::verdictOf(true, true), Verdict::None);
    const std::pair<Verdict, const char*> texts[] = {
        {Verdict::Pass, "PASS"}, {Verdict::Fail, "FAIL"}, {Verdict::None, "none"}};
    for (const auto& [v, text] : texts) {
        JsonReading r = sample();
        r.verdict = v;
        EXPECT_EQ(parsed(km::readingJson(r))[u"verdict"].toString(), QString::fromLatin1(text));
    }
}
