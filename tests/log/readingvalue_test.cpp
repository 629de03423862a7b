// SPDX-License-Identifier: GPL-3.0-or-later
// Logged display texts as numbers: what counts as a reading, unit texts, milliohm rounding.
#include "readingvalue.h"

#include <gtest/gtest.h>

#include <QString>

using km::ReadingStatus;

namespace {

// One table row: the display and unit texts as Latin-1 bytes, the status they must give, and the
// ohms expected when that status is Ok.
struct Case {
    const char* main;
    const char* unit;
    ReadingStatus status;
    double ohms; // checked only for Ok
};

// Each Case given to the instantiation below runs as its own test, named after the suite and its
// index.
class ReadingValueTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReadingValueTable, Classifies) {
    const Case& c = GetParam();
    // Latin-1 conversion maps every byte to the code point of the same value, so the 0xA0 padding
    // and the 0xB5 micro sign reach readingValue as U+00A0 and U+00B5 rather than as broken UTF-8.
    const auto r = km::readingValue(QString::fromLatin1(c.main), QString::fromLatin1(c.unit));
    EXPECT_EQ(r.status, c.status) << '"' << c.main << "\" \"" << c.unit << '"';
    // Only Ok carries a value; every other status must leave ohms empty, so a caller can test the
    // optional alone.
    if (c.status == ReadingStatus::Ok) {
        ASSERT_TRUE(r.ohms);
        EXPECT_DOUBLE_EQ(*r.ohms, c.ohms) << c.main;
    } else {
        EXPECT_FALSE(r.ohms) << c.main;
    }
    // The loaders' byte path gives the very same double.
    const auto bytes = km::ohmsOfBytes(QByteArrayView(c.main), QByteArrayView(c.unit));
    // The byte path must agree on whether there is a value at all, not just on what it is.
    ASSERT_EQ(bytes.has_value(), r.ohms.has_value()) << '"' << c.main << "\" \"" << c.unit << '"';
    // Plain EXPECT_EQ, not EXPECT_DOUBLE_EQ, so the two paths must give bit-identical doubles.
    if (bytes) {
        EXPECT_EQ(*bytes, *r.ohms) << c.main;
    }
}

// Worked example: "  -0.5" with "mOhm" is -0.5 divided by 1000, so -0.0005; "  1.05" with "KOhm"
// or "kOhm" is 1050, since either case of k means kilo.
INSTANTIATE_TEST_SUITE_P(
    Readings, ReadingValueTable,
    ::testing::Values(
        // the display: six characters, right-aligned
        Case{" 12.34", "Ohm", ReadingStatus::Ok, 12.34}, Case{"123.45", "mOhm", ReadingStatus::Ok, 0.12345},
        Case{"  1.05", "KOhm", ReadingStatus::Ok, 1050.0}, Case{"  1.05", "kOhm", ReadingStatus::Ok, 1050.0},
        Case{"-0.5", "Ohm", ReadingStatus::Ok, -0.5}, Case{"  -0.5", "mOhm", ReadingStatus::Ok, -0.0005},
        Case{"+2", "Ohm", ReadingStatus::Ok, 2.0}, Case{".5", "Ohm", ReadingStatus::Ok, 0.5},
        Case{"5.", "Ohm", ReadingStatus::Ok, 5.0}, Case{"  5.  ", " Ohm ", ReadingStatus::Ok, 5.0},
        Case{"0000.0", "Ohm", ReadingStatus::Ok, 0.0}, Case{"-0.000", "mOhm", ReadingStatus::Ok, -0.0},
        Case{"\xA0 7.5\xA0", "\tOhm", ReadingStatus::Ok, 7.5},
        // fifteen significant digits, then sixteen (past what one division rounds exactly)
        Case{"123456789012345", "mOhm", ReadingStatus::Ok, 123456789012.345},
        Case{"1234567890123456", "mOhm", ReadingStatus::Ok, 1234567890123.456},
        Case{"0000000000000000000.25", "KOhm", ReadingStatus::Ok, 250.0},
        Case{"9.99999999999999", "mOhm", ReadingStatus::Ok, 0.00999999999999999},
        // a text cut to the table's 20 characters is still read whole
        Case{"12345678901234567.89", "Ohm", ReadingStatus::Ok, 12345678901234567.89},
        Case{"0.000000000000000001", "KOhm", ReadingStatus::Ok, 1e-15},
        // blanks
        Case{"", "Ohm", ReadingStatus::Blank, 0}, Case{"      ", "Ohm", ReadingStatus::Blank, 0},
        Case{"      ", "", ReadingStatus::Blank, 0},
        // not numbers
        Case{"    OL", "KOhm", ReadingStatus::NotANumber, 0},
        Case{"  0L  ", "Ohm", ReadingStatus::NotANumber, 0}, Case{"-", "Ohm", ReadingStatus::NotANumber, 0},
        Case{"------", "Ohm", ReadingStatus::NotANumber, 0},
        Case{" -.- ", "Ohm", ReadingStatus::NotANumber, 0}, Case{".", "Ohm", ReadingStatus::NotANumber, 0},
        Case{"-.", "Ohm", ReadingStatus::NotANumber, 0}, Case{"1.2.3", "Ohm", ReadingStatus::NotANumber, 0},
        Case{"1 2", "Ohm", ReadingStatus::NotANumber, 0}, Case{"1e3", "Ohm", ReadingStatus::NotANumber, 0},
        Case{"--1", "Ohm", ReadingStatus::NotANumber, 0}, Case{"1-", "Ohm", ReadingStatus::NotANumber, 0},
        Case{"0x10", "Ohm", ReadingStatus::NotANumber, 0}, Case{"inf", "Ohm", ReadingStatus::NotANumber, 0},
        Case{"nan", "Ohm", ReadingStatus::NotANumber, 0}, Case{"1,5", "Ohm", ReadingStatus::NotANumber, 0},
        // the number is there but the unit is not usable
        Case{" 12.34", "", ReadingStatus::NoUnit, 0}, Case{" 12.34", "V", ReadingStatus::UnknownUnit, 0},
        Case{" 12.34", "Ohms", ReadingStatus::UnknownUnit, 0},
        Case{" 12.34", "xOhm", ReadingStatus::UnknownUnit, 0},
        Case{" 12.34", "mmOhm", ReadingStatus::UnknownUnit, 0},
        Case{" 12.34", "m Ohm", ReadingStatus::UnknownUnit, 0},
        // every SI prefix, "Ohm" in any case; m is milli and M mega whatever the case of the rest
        Case{" 12.34", "MOhm", ReadingStatus::Ok, 12340000.0}, Case{"1.5", "GOhm", ReadingStatus::Ok, 1.5e9},
        Case{"1.5", "TOhm", ReadingStatus::Ok, 1.5e12}, Case{"1.5", "uOhm", ReadingStatus::Ok, 1.5e-6},
        Case{"1.5", "\xB5Ohm", ReadingStatus::Ok, 1.5e-6}, Case{"1.5", "nOhm", ReadingStatus::Ok, 1.5e-9},
        Case{"1.5", "pOhm", ReadingStatus::Ok, 1.5e-12}, Case{"1.5", "ohm", ReadingStatus::Ok, 1.5},
        Case{"1.5", "OHM", ReadingStatus::Ok, 1.5}, Case{"1.5", "mohm", ReadingStatus::Ok, 0.0015},
        Case{"1.5", "MOHM", ReadingStatus::Ok, 1.5e6}, Case{"1.5", "Mohm", ReadingStatus::Ok, 1.5e6},
        Case{"1.5", "kohm", ReadingStatus::Ok, 1500.0}, Case{"1.5", "uOHM", ReadingStatus::Ok, 1.5e-6},
        Case{"1234567890123456", "GOhm", ReadingStatus::Ok, 1234567890123456e9},
        Case{"1234567890123456", "pOhm", ReadingStatus::Ok, 1234.567890123456}));

// Both the QString and the byte form must agree; "0L" starts with a zero digit and "OLL" has a
// third letter, so neither counts.
TEST(ReadingValue, OverloadIsOlInAnyCaseAndNothingElse) {
    const struct {
        const char* main;
        bool overload;
    } cases[] = {{"    OL", true}, {"ol", true}, {" OL ", true}, {"0L", false},
                 {"OLL", false},   {"", false},  {"1.0", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(km::isOverload(QString::fromLatin1(c.main)), c.overload) << c.main;
        EXPECT_EQ(km::isOverloadBytes(QByteArrayView(c.main)), c.overload) << c.main;
    }
}

// With an empty unit the status is NoUnit and ohms stays empty, but the parsed display number is
// still kept in shown.
TEST(ReadingValue, KeepsTheShownNumberWhenTheUnitIsMissing) {
    const auto r = km::readingValue(u" 12.34", u"");
    ASSERT_TRUE(r.shown);
    EXPECT_DOUBLE_EQ(*r.shown, 12.34);
}

TEST(ReadingValue, MilliohmsRoundOnce) {
    // 1.234 mOhm must be the double nearest to 0.001234, as typed by a person
    EXPECT_EQ(*km::ohmsOf(u"1.234", u"mOhm"), 0.001234);
    // A second value whose digits shift three places to the right: 0.007 mOhm must be the double
    // nearest 0.000007.
    EXPECT_EQ(*km::ohmsOf(u"0.007", u"mOhm"), 0.000007);
}

} // namespace
