// SPDX-License-Identifier: GPL-3.0-or-later
#include "capturerule.h"
#include "correction.h"
#include "partid.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace km::capture {
namespace {

// One step of a sequence: "120 100.20m" (a reading at 120 ms, in mOhm), "140 0.2000" (in Ohm),
// "160 OL" (open), "180 H100.20m" (on HOLD), "200 !" (the meter went silent).
struct Expected {
    // The displayed digits without the H or m marks, the kind of capture, and the time of the
    // reading it was made at, all checked against what the rule returns.
    QString text;
    Capture::Kind kind;
    qint64 atMs;
};

// One table row: its name also names the test instance, the steps are read by play(), and the
// expected captures and notices are compared in order. Options left out keep their defaults.
struct Case {
    const char* name;
    QStringList steps;
    std::vector<Expected> captures;
    std::vector<Notice> notices = {};
    Options options = {};
};

// Called by googletest to print a parameter in failure messages, so a failing case shows only its
// name.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// "H100.20m" gives hold = true, text "100.20", unit mOhm, factor 1e-3 and ohms 0.1002. "0.2000"
// gives unit Ohm, factor 1 and ohms 0.2.
Reading readingOf(qint64 ms, QString text) {
    Reading r;
    r.ms = ms;
    if (text.startsWith(u'H')) {
        r.hold = true;
        text.remove(0, 1);
    }
    // An open reading keeps only its text; unit, factor and ohms stay at whatever Reading's
    // defaults are.
    if (text == QLatin1String("OL")) {
        r.text = text;
        return r;
    }
    r.unit = QStringLiteral("Ohm");
    r.factor = 1.0;
    if (text.endsWith(u'm')) {
        text.chop(1);
        r.unit = QStringLiteral("mOhm");
        r.factor = 1e-3;
    }
    r.text = text;
    r.ohms = text.toDouble() * r.factor;
    return r;
}

struct Played {
    std::vector<Capture> captures;
    std::vector<Notice> notices;
};

// Each step must be "ms text", with exactly one space. "!" calls interrupted() and its time is
// ignored. Every other step is fed as a reading, and its capture and any notice other than None
// are kept in the order they come.
Played play(const Case& c) {
    CaptureRule rule(c.options);
    Played run;
    for (const QString& step : c.steps) {
        const QStringList parts = step.split(u' ');
        if (parts[1] == QLatin1String("!")) {
            rule.interrupted();
            continue;
        }
        const CaptureRule::Step s = rule.feed(readingOf(parts[0].toLongLong(), parts[1]));
        if (s.capture) run.captures.push_back(*s.capture);
        if (s.notice != Notice::None) run.notices.push_back(s.notice);
    }
    return run;
}

// For example, repeated(0, 500, {"a", "b"}) gives "0 a" and "500 b".
QStringList repeated(qint64 fromMs, qint64 stepMs, const QStringList& texts) {
    QStringList steps;
    for (const QString& t : texts) {
        steps << QStringLiteral("%1 %2").arg(fromMs).arg(t);
        fromMs += stepMs;
    }
    return steps;
}

// The Unstable case runs with these options and expects its Unstable capture at 5000 ms, the
// settle time after its first reading at 0 ms.
Options slowSettle() {
    Options o;
    o.settleTimeMs = 5000;
    o.maxGapMs = 60000;
    return o;
}

// Replaces the default band with a fixed number of display counts.
Options countsBand(double counts) {
    Options o;
    o.band = {Band::Kind::Counts, counts};
    return o;
}

const Case kCases[] = {
    {"Bounce",
     {"0 OL", "20 50.00m", "40 OL", "60 98.00m", "80 100.20m", "100 100.21m", "120 100.20m", "140 100.20m",
      "160 100.21m"},
     {{"100.20", Capture::Kind::Settled, 120}},
     {Notice::LiftedUnsettled}},
    {"SlowSettling",
     {"0 105.00m", "20 102.00m", "40 101.00m", "60 100.50m", "80 100.30m", "100 100.25m", "120 100.22m",
      "140 100.21m"},
     {{"100.26", Capture::Kind::Settled, 120}}},
    // 199.99 mOhm and 0.2000 Ohm are 0.01 mOhm apart, well inside the band, but come from two
    // ranges: the band starts again with the new range.
    {"RangeChange",
     {"0 199.98m", "20 199.99m", "40 0.2000", "60 0.2000", "80 0.2001"},
     {{"0.2000", Capture::Kind::Settled, 80}},
     {Notice::RangeChanged}},
    {"OpenMidContact",
     {"0 100.20m", "20 100.21m", "40 OL", "60 80.00m", "80 80.01m", "100 80.00m"},
     {{"80.00", Capture::Kind::Settled, 100}},
     {Notice::LiftedUnsettled}},
    {"LiftedBeforeSettling",
     {"0 100.00m", "20 103.00m", "40 OL", "60 OL", "80 OL"},
     {},
     {Notice::LiftedUnsettled}},
    {"Unstable",
     repeated(0, 500,
              {"100.00m", "110.00m", "100.00m", "110.00m", "100.00m", "110.00m", "100.00m", "110.00m",
               "100.00m", "110.00m", "100.00m", "110.00m", "100.00m"}) +
         QStringList{"6100 OL", "6120 42.00m", "6140 42.00m", "6160 42.01m"},
     {{"100.00", Capture::Kind::Unstable, 5000}, {"42.00", Capture::Kind::Settled, 6160}},
     {},
     slowSettle()},
    {"TwoPartsWithoutLift",
     {"0 100.20m", "20 100.20m", "40 100.20m", "60 50.00m", "80 50.00m", "100 50.00m", "120 50.00m", "140 OL",
      "160 50.00m", "180 50.00m", "200 50.01m"},
     {{"100.20", Capture::Kind::Settled, 40}, {"50.00", Capture::Kind::Settled, 200}},
     {Notice::NotLifted}},
    // HOLD shows one frozen value, which settles trivially: it must not be taken.
    {"Hold",
     {"0 OL", "20 H100.20m", "40 H100.20m", "60 H100.20m", "80 H100.20m", "100 100.30m", "120 100.30m",
      "140 100.30m"},
     {{"100.30", Capture::Kind::Settled, 140}},
     {Notice::Hold}},
    // A silent meter: readings before and after the silence are not averaged together.
    {"SilentMidSettle",
     {"0 100.20m", "20 100.20m", "40 !", "1000 100.20m", "1020 100.20m", "1040 100.20m"},
     {{"100.20", Capture::Kind::Settled, 1040}}},
    {"GapMidSettle",
     {"0 100.20m", "20 100.20m", "3000 100.20m", "3020 100.20m", "3040 100.20m"},
     {{"100.20", Capture::Kind::Settled, 3040}}},
    // After a capture, a silent stretch may hide a lift or not: only an open reading arms.
    {"SilentAfterCapture",
     {"0 100.20m", "20 100.20m", "40 100.20m", "60 !", "900 100.20m", "920 100.20m", "940 100.20m"},
     {{"100.20", Capture::Kind::Settled, 40}}},
    {"BandInCounts",
     {"0 100.20m", "20 100.23m", "40 100.20m", "60 100.21m", "80 100.20m"},
     {{"100.20", Capture::Kind::Settled, 80}},
     {},
     countsBand(1)},
    {"SettleOfOne",
     {"0 OL", "20 12.345m", "40 12.345m"},
     {{"12.345", Capture::Kind::Settled, 20}},
     {},
     [] {
         // With settle = 1 the case expects the capture at 20 ms, at the first reading after OL.
         Options o;
         o.settle = 1;
         return o;
     }()},
};

class CaptureSequences : public ::testing::TestWithParam<Case> {};

// The count is asserted first, so the loop never indexes past either vector. Notices are compared
// as a whole vector, so their order and number count too.
TEST_P(CaptureSequences, CapturesEachPartOnce) {
    const Case& c = GetParam();
    const Played run = play(c);
    ASSERT_EQ(run.captures.size(), c.captures.size());
    for (size_t i = 0; i < c.captures.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(run.captures[i].text, c.captures[i].text);
        EXPECT_EQ(run.captures[i].kind, c.captures[i].kind);
        EXPECT_EQ(run.captures[i].atMs, c.captures[i].atMs);
    }
    EXPECT_EQ(run.notices, c.notices);
}

// Each instance is named after its case, as in Table/CaptureSequences.Bounce.
INSTANTIATE_TEST_SUITE_P(Table, CaptureSequences, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Capture, MeanUnitCountAndSettleTime) {
    const Played run = play({"x", {"0 OL", "100 120.00m", "120 100.20m", "140 100.22m", "160 100.21m"}, {}});
    ASSERT_EQ(run.captures.size(), 1u);
    const Capture& c = run.captures[0];
    EXPECT_NEAR(c.ohms, 0.10021, 1e-12);
    EXPECT_EQ(c.text, QStringLiteral("100.21"));
    EXPECT_EQ(c.unit, QStringLiteral("mOhm"));
    EXPECT_NEAR(c.count, 1e-5, 1e-15);
    EXPECT_EQ(c.contactMs, 100);
    EXPECT_EQ(c.settleMs(), 60);
    EXPECT_EQ(c.readings, 4);
}

// The default width is the larger of two counts and 0.1 % of the value: 1e-4 beats 2e-5, and 2e-6
// beats 1e-6. "3" is three counts, giving 3e-5, and "0.5%" of 0.2 is 1e-3. Empty, zero, negative,
// non-numeric, 100 %, NaN and a lone % are refused.
TEST(Capture, BandDefaultsToTheLargerOfTwoCountsAndAPermille) {
    const Band band;
    EXPECT_DOUBLE_EQ(band.width(0.1, 1e-5), 1e-4);  // 0.1 % of 100 mOhm is 10 counts
    EXPECT_DOUBLE_EQ(band.width(1e-3, 1e-7), 1e-6); // 0.1 % of 1 mOhm is 10 counts
    EXPECT_DOUBLE_EQ(band.width(1e-3, 1e-6), 2e-6); // and 1 count here: 2 counts win
    const auto counts = parseBand(u"3");
    ASSERT_TRUE(counts);
    EXPECT_DOUBLE_EQ(counts->width(0.1, 1e-5), 3e-5);
    const auto percent = parseBand(u"0.5%");
    ASSERT_TRUE(percent);
    EXPECT_DOUBLE_EQ(percent->width(0.2, 1e-5), 1e-3);
    for (const char16_t* bad : {u"", u"0", u"-1", u"x", u"100%", u"nan", u"%"})
        EXPECT_FALSE(parseBand(bad)) << QString::fromUtf16(bad).toStdString();
}

// One step of the last digit times the factor: "100.20" in mOhm is 0.01 x 1e-3; " 0.1234" is 1e-4,
// and the leading space does not count; "1999" x 1e3 is 1e3.
TEST(Capture, CountOfTheDisplay) {
    EXPECT_DOUBLE_EQ(countOf(u"100.20", 1e-3), 1e-5);
    EXPECT_DOUBLE_EQ(countOf(u" 0.1234", 1.0), 1e-4);
    EXPECT_DOUBLE_EQ(countOf(u"1999", 1e3), 1e3);
}

// {n:000} pads with zeros to the number of zeros but never cuts: 1234 stays whole under {n:00}.
// Text outside braces is kept as written.
TEST(PartId, Patterns) {
    const struct {
        const char16_t* pattern;
        qint64 n;
        const char* id;
    } cases[] = {{u"{n}", 7, "7"},
                 {u"A{n:0000}", 7, "A0007"},
                 {u"A{n:00}", 1234, "A1234"},
                 {u"lot-{n}-x", 12, "lot-12-x"},
                 {u"FIXED", 3, "FIXED"},
                 {u"{n}{n:000}", 5, "5005"}};
    for (const auto& c : cases) {
        const auto p = PartIdPattern::parse(c.pattern);
        ASSERT_TRUE(p) << QString::fromUtf16(c.pattern).toStdString();
        EXPECT_EQ(p->make(c.n).toStdString(), c.id);
    }
    // Unbalanced braces, unknown or capital names, and empty or non-zero formats are refused, each
    // with a reason.
    for (const char16_t* bad : {u"{", u"}", u"A{x}", u"{n:}", u"{n:0a0}", u"{N}", u"{n"}) {
        QString why;
        EXPECT_FALSE(PartIdPattern::parse(bad, &why)) << QString::fromUtf16(bad).toStdString();
        EXPECT_FALSE(why.isEmpty());
    }
}

// Copper uses 234.5 and aluminium 228: 248 = 228 + 20 and 268 = 228 + 40. A bare number is taken
// as the constant itself, and material names are matched in any case.
TEST(Correction, CopperAndAluminiumToTheReference) {
    // A copper winding of 1.000 Ohm at 75 °C is 1.000 x (234.5 + 20) / (234.5 + 75) at 20 °C.
    const auto cu = makeCorrection(75, u"cu", 20);
    ASSERT_TRUE(cu);
    EXPECT_NEAR(cu->apply(1.0), 254.5 / 309.5, 1e-12);
    const auto al = makeCorrection(40, u"AL", 20);
    ASSERT_TRUE(al);
    EXPECT_NEAR(al->apply(2.0), 2.0 * 248.0 / 268.0, 1e-12);
    const auto k = makeCorrection(20, u"235", 20);
    ASSERT_TRUE(k);
    EXPECT_DOUBLE_EQ(k->apply(0.5), 0.5);
    QString why;
    EXPECT_FALSE(makeCorrection(-300, u"cu", 20, &why));
    EXPECT_FALSE(makeCorrection(20, u"iron", 20, &why));
    EXPECT_FALSE(makeCorrection(20, u"-5", 20, &why));
    EXPECT_FALSE(why.isEmpty());
}

} // namespace
} // namespace km::capture
