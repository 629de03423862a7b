// SPDX-License-Identifier: GPL-3.0-or-later
#include "partscript.h"
#include "readinglimits.h"
#include "readingvalue.h"
#include "simulation.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cmath>

namespace km::sim {
namespace {

using namespace std::chrono_literals;

// Eight text lines give six parts: the comment line and the blank line yield nothing. Spaces
// around a value, a CRLF ending and a trailing "Ohm" are all accepted.
TEST(PartList, LinesValuesAndUnstable) {
    const auto parts = parsePartList(u"# a lot\n100.2m\n\n  1.5k \nunstable\n0.25 Ohm\nunstable 2.5s\r\n2\n");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 6u);
    // 100.2 with the milli prefix gives 100.2 × 1e-3 = 0.1002 ohms.
    EXPECT_DOUBLE_EQ((*parts)[0].ohms, 0.1002);
    EXPECT_DOUBLE_EQ((*parts)[1].ohms, 1500.0);
    EXPECT_TRUE((*parts)[2].unstable);
    EXPECT_DOUBLE_EQ((*parts)[2].ohms, 1500.0); // wanders around the part before it
    EXPECT_DOUBLE_EQ((*parts)[3].ohms, 0.25);
    EXPECT_TRUE((*parts)[4].unstable);
    // A duration after "unstable" sets how long the part wanders.
    EXPECT_DOUBLE_EQ((*parts)[4].unstableSeconds, 2.5);
    EXPECT_DOUBLE_EQ((*parts)[5].ohms, 2.0);
    // In order, the rejected inputs are: no text, no part at all, an unknown suffix, a negative
    // value, 30k (above the 20 kOhm ceiling of part lists), and an unstable line whose argument is
    // not a duration. Each one must also fill in a reason.
    for (const char16_t* bad :
         {u"", u"# only a comment\n", u"100.2x\n", u"-1\n", u"30k\n", u"unstable x\n"}) {
        QString why;
        EXPECT_FALSE(parsePartList(bad, &why)) << QString::fromUtf16(bad).toStdString();
        EXPECT_FALSE(why.isEmpty());
    }
}

// The SI prefixes are one table: the display's units, typed limits and part lists read them alike.
TEST(SiPrefixes, DisplayLimitsAndPartListsReadThemAlike) {
    // A case without a factor must be refused by all three readers.
    struct Case {
        const char16_t* prefix;
        std::optional<double> factor; // nothing: not a prefix
    };
    // Both micro characters, U and K are accepted as aliases. Uppercase P and N are refused, and
    // so are stacked prefixes such as mk.
    const Case cases[] = {
        {u"p", 1e-12}, {u"n", 1e-9}, {u"u", 1e-6}, {u"U", 1e-6}, {u"\u00B5", 1e-6}, {u"\u03BC", 1e-6},
        {u"m", 1e-3},  {u"", 1.0},   {u"k", 1e3},  {u"K", 1e3},  {u"M", 1e6},       {u"G", 1e9},
        {u"T", 1e12},  {u"x", {}},   {u"P", {}},   {u"mk", {}},  {u"N", {}},
    };
    for (const Case& c : cases) {
        const QString prefix = QString::fromUtf16(c.prefix);
        SCOPED_TRACE(prefix.toStdString());
        // The display reader takes the number and the unit separately, with the prefix in front of
        // "Ohm". The other two readers take the prefix glued to the number.
        const auto shown = ohmsOf(u"1.5", prefix + QStringLiteral("Ohm"));
        const auto typed = parseSiValue(QStringLiteral("1.5") + prefix);
        const auto listed = parsePartList(QStringLiteral("1.5") + prefix + u'\n');
        if (!c.factor) {
            EXPECT_FALSE(shown);
            EXPECT_FALSE(typed);
            EXPECT_FALSE(listed);
            continue;
        }
        // For example, k gives 1.5 × 1e3 = 1500, which all three accept. M gives 1.5e6, which the
        // display and typed limits accept but a part list refuses.
        const double want = 1.5 * *c.factor;
        ASSERT_TRUE(shown);
        ASSERT_TRUE(typed);
        EXPECT_DOUBLE_EQ(*shown, want);
        EXPECT_DOUBLE_EQ(*typed, want);
        // A part list stays within the meter's ranges, below 20 kOhm.
        ASSERT_EQ(bool(listed), want < 20e3);
        if (listed) {
            EXPECT_DOUBLE_EQ(listed->front().ohms, want);
        }
    }
}

TEST(PartList, RandomWithinTheSpread) {
    // A 2 % spread around 100 mOhm bounds every part to between 0.098 and 0.102 ohms.
    const auto parts = randomParts(u"100m,2%,500");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 500u);
    for (const ScriptedPart& p : *parts) {
        EXPECT_GE(p.ohms, 0.098);
        EXPECT_LE(p.ohms, 0.102);
    }
    // The same spec yields an equal list on every call, so the draw is repeatable.
    EXPECT_EQ(*parts, *randomParts(u"100m,2%,500"));
    // Rejected: a spread without %, a missing count, a non-numeric nominal, a zero count and a
    // zero nominal.
    for (const char16_t* bad : {u"100m,2,5", u"100m,2%", u"x,2%,5", u"100m,2%,0", u"0,2%,5"})
        EXPECT_FALSE(randomParts(bad)) << QString::fromUtf16(bad).toStdString();
}

TEST(PartList, BridgeEntriesKeepTheirCommasAndColons) {
    // The commas inside the random spec stay with their entry, while the comma before ch9329
    // starts a new one.
    EXPECT_EQ(splitBridgeText(QStringLiteral("cp2110:parts=random:100m,1%,5,ch9329")),
              QStringList({QStringLiteral("cp2110:parts=random:100m,1%,5"), QStringLiteral("ch9329")}));
    QTemporaryDir dir;
    // The file name holds a colon, to show that the path after parts= is taken whole even though
    // colons separate options.
    const QString file = dir.filePath(QStringLiteral("parts:a.txt"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("100.2m\nunstable\n");
    f.close();
    QString why;
    const auto entries = parseBridgeEntries(
        QStringLiteral("cp2110:serial=A:parts=%1*2,cp2110:parts=random:100m,1%,3").arg(file), &why);
    ASSERT_TRUE(entries) << why.toStdString();
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].serial, QStringLiteral("A"));
    EXPECT_EQ((*entries)[0].parts.size(), 2u);
    EXPECT_EQ((*entries)[1].parts.size(), 2u);
    EXPECT_EQ((*entries)[2].parts.size(), 3u);
    // A missing file fails the whole text, and the reason names the path.
    EXPECT_FALSE(parseBridgeEntries(QStringLiteral("cp2110:parts=/no/such/file"), &why));
    EXPECT_TRUE(why.contains(QLatin1String("/no/such/file"))) << why.toStdString();
}

// What the meter is shown, poll by poll, 20 ms apart.
struct Step {
    // The reading the script hands out for this poll.
    PartScript::Shown shown;
    // The offset from the first poll, not an absolute time.
    std::chrono::milliseconds at;
};

std::vector<Step> playScript(std::vector<ScriptedPart> parts, std::chrono::milliseconds pace, int polls) {
    // The fixed seed 7 makes every run show the same readings.
    PartScript script(std::move(parts), 7);
    const auto t0 = PartScript::Clock::time_point{} + 1h;
    std::vector<Step> steps;
    for (int i = 0; i < polls; ++i)
        steps.push_back({script.next(t0 + i * pace), i * pace});
    return steps;
}

// Runs at a fast and a slow pace. Each part must show, in order: open readings for 300 ms up to
// 1.5 s plus one poll, then 1 to 3 settling readings more than 1 % off, then at least 8 held
// readings exactly at the part's value.
TEST(PartScript, EachPartLiftedSettledHeldInTurn) {
    const std::vector<ScriptedPart> parts{{0.1002}, {0.0501}, {0.2}};
    for (const auto pace : {20ms, 400ms}) {
        SCOPED_TRACE(pace.count());
        const auto steps = playScript(parts, pace, 600);
        // Runs of open and closed readings, in order.
        size_t part = 0;
        size_t i = 0;
        while (i < steps.size() && part < parts.size()) {
            const auto openFrom = steps[i].at;
            size_t openPolls = 0;
            while (i < steps.size() && steps[i].shown.open) {
                ++i;
                ++openPolls;
            }
            ASSERT_LT(i, steps.size());
            EXPECT_GE(openPolls, 1u);
            EXPECT_GE(steps[i].at - openFrom, 300ms);
            // Allows one extra pace, because the first closed poll can land up to a whole poll
            // after contact.
            EXPECT_LE(steps[i].at - openFrom, 1500ms + pace);
            size_t settling = 0;
            // Off by more than 1 %: for example, 0.1015 against 0.1002 is 1.3 % off, so it still
            // counts as settling.
            while (std::fabs(steps[i].shown.ohms / parts[part].ohms - 1) > 0.01) {
                EXPECT_FALSE(steps[i].shown.open);
                ++settling;
                ++i;
            }
            EXPECT_GE(settling, 1u);
            EXPECT_LE(settling, 3u);
            size_t held = 0;
            while (i < steps.size() && !steps[i].shown.open) {
                EXPECT_DOUBLE_EQ(steps[i].shown.ohms, parts[part].ohms);
                // Noise in held readings stays within one display count.
                EXPECT_LE(std::abs(steps[i].shown.noiseCounts), 1);
                ++held;
                ++i;
            }
            EXPECT_GE(held, 8u);
            ++part;
        }
        EXPECT_EQ(part, parts.size());
        for (; i < steps.size(); ++i)
            EXPECT_TRUE(steps[i].shown.open); // lifted for good after the last part
    }
}

// A 0.1 ohm part that keeps wandering for two seconds of contact.
TEST(PartScript, UnstableNeverTwoReadingsAlike) {
    ScriptedPart wobbly{0.1, true, 2.0};
    const auto steps = playScript({wobbly}, 20ms, 200);
    std::optional<double> last;
    int inContact = 0;
    for (const Step& s : steps) {
        if (s.shown.open) {
            // Forgetting the last value while open means only consecutive readings within one
            // contact are compared.
            last.reset();
            continue;
        }
        ++inContact;
        // Settling steps at least 1.3 %, the wandering 6 %: far outside any band of 1 % or less.
        if (last) {
            // The threshold is 1 % of the 0.1 ohm part, 0.001 ohm.
            EXPECT_GT(std::fabs(s.shown.ohms - *last), 0.01 * 0.1) << s.at.count();
        }
        last = s.shown.ohms;
    }
    // 2 s at 20 ms per poll gives 100 polls.
    EXPECT_GE(inContact, 100); // two seconds of contact at 20 ms a poll
}

} // namespace
} // namespace km::sim
