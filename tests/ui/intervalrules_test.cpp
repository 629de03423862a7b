// SPDX-License-Identifier: GPL-3.0-or-later
// What the window's sampling-interval edit accepts: the rule applied when typing pauses and
// the key filter.
#include "intervalrules.h"

#include <gtest/gtest.h>

using namespace km;

namespace {

// The rows fix the rule by example. Text from 1000 up to 99999999 is returned as the period and
// the text stays as typed, even with a leading space or plus sign. Anything else gives 1000 and
// rewrites the text to "1000": below 1000, above 99999999, negative, a trailing space, a hex
// prefix, or not a number.
TEST(IntervalEdit, TextOutsideTheRuleFallsBackToOneSecond) {
    struct Case {
        const char* text;
        int period;
        const char* fixed;
    } cases[] = {
        {"1000", 1000, "1000"},
        {"2500", 2500, "2500"},
        {"500", 1000, "1000"},
        {"999", 1000, "1000"},
        {"", 1000, "1000"},
        {"abc", 1000, "1000"},
        {"12a", 1000, "1000"},
        {"99999999", 99999999, "99999999"},
        {"100000000", 1000, "1000"},
        {"99999999999999", 1000, "1000"},
        {"-2000", 1000, "1000"},
        {" 2500", 2500, " 2500"},
        {"+2500", 2500, "+2500"},
        {"2500 ", 1000, "1000"},
        {"0x1000", 1000, "1000"},
        {"-", 1000, "1000"},
        {"-2147483648", 1000, "1000"},
        {"2147483648", 1000, "1000"},
        {"0", 1000, "1000"},
    };
    for (const auto& c : cases) {
        QString fixed;
        EXPECT_EQ(ValidateIntervalText(QString::fromLatin1(c.text), &fixed), c.period) << c.text;
        EXPECT_EQ(fixed, QString::fromLatin1(c.fixed)) << c.text;
    }
}

TEST(IntervalEdit, KeyFilterPassesDigitsAndBackspaceOnly) {
    // Every code point below 0x180 is tried, so the Latin-1 and Latin Extended-A letters and the
    // superscript digits must all be refused; 8 is the backspace control character.
    for (char16_t ch = 0; ch < 0x180; ++ch) {
        const bool want = (ch >= '0' && ch <= '9') || ch == 8;
        EXPECT_EQ(IntervalKeyAccepted(QChar(ch)), want) << int(ch);
    }
}

} // namespace
