// SPDX-License-Identifier: GPL-3.0-or-later
// Limits from text, SPC figures on readings with known answers, the run rules, and the
// reading table keeping values, verdicts and figures from its first row.
#include "readinglimits.h"
#include "readinglog.h"
#include "readingtable.h"
#include "spc.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace km;

namespace {

struct ValueCase {
    const char* text;
    std::optional<double> ohms;
};

TEST(Limits, ValuesWithSiPrefixesAndUnits) {
    const ValueCase cases[] = {
        {"100", 100},     {"99.5m", 0.0995}, {" 1.2 kOhm ", 1200}, {"1.2K", 1200},
        {"2M", 2e6},      {"3u", 3e-6},      {"3\u00b5", 3e-6},    {"100\u03a9", 100},
        {"100 ohm", 100}, {"1e-3", 1e-3},    {"-2.5m", -0.0025},   {".5", 0.5},
        {"5.", 5},        {"+7mOhm", 0.007}, {"1E3k", 1e6},        {"", {}},
        {"m", {}},        {"1,5", {}},       {"1.2.3", {}},        {"nan", {}},
        {"inf", {}},      {"1e400", {}},     {"1 2", {}},          {"1x", {}},
        {"e5", {}},       {"1mm", {}},       {"--1", {}},          {"1e", {}},
        {"Ohm", {}},      {"0x10", {}},
    };
    for (const ValueCase& c : cases) {
        QString why;
        const auto v = parseSiValue(QString::fromUtf8(c.text), &why);
        ASSERT_EQ(v.has_value(), c.ohms.has_value()) << c.text;
        if (v) {
            EXPECT_NEAR(*v, *c.ohms, std::abs(*c.ohms) * 1e-12) << c.text;
        } else {
            EXPECT_FALSE(why.isEmpty()) << c.text;
        }
    }
}

TEST(Limits, RangesAndNominalWithTolerance) {
    struct Case {
        const char* text;
        std::optional<double> lo, hi;
        bool ok;
    };
    const Case ranges[] = {
        {"99.5m:100.5m", 0.0995, 0.1005, true},
        {"99.5m:", 0.0995, {}, true},
        {":1k", {}, 1000, true},
        {"1:1", {}, {}, false},
        {"2:1", {}, {}, false},
        {":", {}, {}, false},
        {"1", {}, {}, false},
        {"1:2:3", {}, {}, false},
        {"a:b", {}, {}, false},
    };
    for (const Case& c : ranges) {
        const auto l = parseLimits(QString::fromUtf8(c.text));
        ASSERT_EQ(l.has_value(), c.ok) << c.text;
        if (!l) continue;
        EXPECT_EQ(l->lo.has_value(), c.lo.has_value()) << c.text;
        EXPECT_EQ(l->hi.has_value(), c.hi.has_value()) << c.text;
        if (c.lo) {
            EXPECT_DOUBLE_EQ(*l->lo, *c.lo) << c.text;
        }
        if (c.hi) {
            EXPECT_DOUBLE_EQ(*l->hi, *c.hi) << c.text;
        }
    }
    struct Nominal {
        const char* nominal;
        const char* tolerance;
        std::optional<double> lo, hi;
    };
    const Nominal nominals[] = {
        {"100m", "0.5%", 0.0995, 0.1005},
        {"100m", "0.5m", 0.0995, 0.1005},
        {"1k", "1 %", 990, 1010},
        {"-1", "10%", -1.1, -0.9},
        {"100m", "0%", {}, {}},
        {"100m", "-1m", {}, {}},
        {"100m", "%", {}, {}},
        {"x", "1%", {}, {}},
        {"1e90", "8574", {}, {}},
    };
    for (const Nominal& c : nominals) {
        const auto l = limitsFromNominal(QString::fromUtf8(c.nominal), QString::fromUtf8(c.tolerance));
        ASSERT_EQ(l.has_value(), c.lo.has_value()) << c.nominal << " " << c.tolerance;
        if (!l) continue;
        EXPECT_NEAR(*l->lo, *c.lo, 1e-12) << c.nominal << " " << c.tolerance;
        EXPECT_NEAR(*l->hi, *c.hi, 1e-12) << c.nominal << " " << c.tolerance;
    }
}

TEST(Limits, JudgeIncludesTheLimitsThemselves) {
    const Limits both{1.0, 2.0};
    EXPECT_EQ(judge(both, 1.0), Verdict::Pass);
    EXPECT_EQ(judge(both, 2.0), Verdict::Pass);
    EXPECT_EQ(judge(both, 0.999), Verdict::Fail);
    EXPECT_EQ(judge(both, 2.001), Verdict::Fail);
    EXPECT_EQ(judge(both, std::nullopt), Verdict::None);
    EXPECT_EQ(judge(Limits{}, 5.0), Verdict::None);
    EXPECT_EQ(judge(Limits{std::nullopt, 2.0}, -100.0), Verdict::Pass);
}

// 1..5 ohms, limits 0..6: every figure can be worked out by hand.
TEST(Spc, FiguresOnReadingsWithKnownAnswers) {
    SpcAccumulator acc(Limits{0.0, 6.0});
    for (double x : {1.0, 2.0, 3.0, 4.0, 5.0})
        EXPECT_EQ(acc.add(x), Verdict::Pass);
    acc.add(std::nullopt, Verdict::Fail); // an overload the comparator failed
    const SpcFigures f = acc.figures();
    EXPECT_EQ(f.rows, 6);
    EXPECT_EQ(f.n, 5);
    EXPECT_EQ(f.noValue, 1);
    EXPECT_DOUBLE_EQ(*f.mean, 3.0);
    EXPECT_DOUBLE_EQ(*f.stdDev, std::sqrt(2.5));
    EXPECT_DOUBLE_EQ(*f.mrBar, 1.0);
    EXPECT_DOUBLE_EQ(*f.sigmaWithin, 1.0 / 1.128);
    EXPECT_DOUBLE_EQ(*f.cp, 1.128);
    EXPECT_DOUBLE_EQ(*f.cpk, 1.128);
    EXPECT_DOUBLE_EQ(*f.pp, 6.0 / (6 * std::sqrt(2.5)));
    EXPECT_DOUBLE_EQ(*f.ppk, 3.0 / (3 * std::sqrt(2.5)));
    EXPECT_DOUBLE_EQ(*f.iUcl, 3.0 + 3.0 / 1.128);
    EXPECT_DOUBLE_EQ(*f.iLcl, 3.0 - 3.0 / 1.128);
    EXPECT_DOUBLE_EQ(*f.mrUcl, 3.267);
    EXPECT_EQ(f.pass, 5);
    EXPECT_EQ(f.fail, 1);
    EXPECT_DOUBLE_EQ(*f.yield, 5.0 / 6.0);
    EXPECT_DOUBLE_EQ(*f.fractionBelow, 0.0);
}

TEST(Spc, OneSidedLimitsAndOffCentreProcess) {
    // 10, 12, 11, 13: mean 11.5, MR 2, 1, 2 -> MR-bar 5/3.
    SpcAccumulator hiOnly(Limits{std::nullopt, 12.5});
    SpcAccumulator both(Limits{10.5, 12.5});
    for (double x : {10.0, 12.0, 11.0, 13.0}) {
        hiOnly.add(x);
        both.add(x);
    }
    const double sw = (5.0 / 3.0) / 1.128;
    const SpcFigures h = hiOnly.figures();
    EXPECT_FALSE(h.cp);
    EXPECT_DOUBLE_EQ(*h.cpk, 1.0 / (3 * sw));
    EXPECT_EQ(h.above, 1);
    EXPECT_DOUBLE_EQ(*h.fractionAbove, 0.25);
    EXPECT_FALSE(h.fractionBelow);
    const SpcFigures b = both.figures();
    EXPECT_DOUBLE_EQ(*b.cp, 2.0 / (6 * sw));
    EXPECT_DOUBLE_EQ(*b.cpk, 1.0 / (3 * sw));
    EXPECT_EQ(b.below, 1);
    EXPECT_EQ(b.pass, 2);
    EXPECT_EQ(b.fail, 2);
}

// A process nearer its lower limit: Cpk and Ppk come from that side (the smaller index), so
// they differ from Cp, Pp and from the upper side's. The figures are numpy's:
//   x = [10.2, 10.9, 10.4, 11.1, 10.6, 10.8]; sw = mean(abs(diff(x))) / 1.128; s = std(x, ddof=1)
//   (12 - 10) / (6 sw), (mean - 10) / (3 sw), (12 - 10) / (6 s), (mean - 10) / (3 s)
TEST(Spc, OffCentreProcessTakesTheNearerLimit) {
    SpcAccumulator acc(Limits{10.0, 12.0});
    for (double x : {10.2, 10.9, 10.4, 11.1, 10.6, 10.8})
        acc.add(x);
    const SpcFigures f = acc.figures();
    constexpr double kTol = 1e-12;
    EXPECT_NEAR(*f.mean, 10.666666666666666, kTol);
    EXPECT_NEAR(*f.sigmaWithin, 0.4609929078014187, kTol);
    EXPECT_NEAR(*f.stdDev, 0.33266599866332414, kTol);
    EXPECT_NEAR(*f.cp, 0.7230769230769226, kTol);
    EXPECT_NEAR(*f.cpk, 0.48205128205128134, kTol); // the upper side's would be 0.964102564102564
    EXPECT_NEAR(*f.pp, 1.0020060200702525, kTol);
    EXPECT_NEAR(*f.ppk, 0.6680040133801677, kTol); // the upper side's would be 1.3360080267603371

    // Mirrored about the middle of the limits: the same indices, now from the upper side.
    SpcAccumulator mirrored(Limits{10.0, 12.0});
    for (double x : {10.2, 10.9, 10.4, 11.1, 10.6, 10.8})
        mirrored.add(22.0 - x);
    const SpcFigures m = mirrored.figures();
    EXPECT_NEAR(*m.cpk, 0.48205128205128134, kTol);
    EXPECT_NEAR(*m.ppk, 0.6680040133801677, kTol);
}

TEST(Spc, NothingMadeUpFromTooFewOrEqualReadings) {
    SpcAccumulator none(Limits{0.0, 1.0});
    EXPECT_FALSE(none.figures().mean);
    EXPECT_FALSE(none.figures().yield);
    SpcAccumulator one(Limits{0.0, 1.0});
    one.add(0.5);
    EXPECT_FALSE(one.figures().stdDev);
    EXPECT_FALSE(one.figures().mrBar);
    EXPECT_FALSE(one.figures().cpk);
    SpcAccumulator flat(Limits{0.0, 1.0});
    for (int i = 0; i < 4; ++i)
        flat.add(0.5);
    EXPECT_DOUBLE_EQ(*flat.figures().sigmaWithin, 0.0);
    EXPECT_FALSE(flat.figures().cp); // no spread: no finite capability to show
    EXPECT_FALSE(flat.figures().ppk);
}

TEST(Spc, MovingRangesSkipRowsWithoutAValue) {
    SpcAccumulator acc;
    acc.add(1.0);
    acc.add(std::nullopt);
    acc.add(std::numeric_limits<double>::infinity());
    acc.add(3.0);
    const SpcFigures f = acc.figures();
    EXPECT_EQ(f.n, 2);
    EXPECT_EQ(f.noValue, 2);
    EXPECT_DOUBLE_EQ(*f.mrBar, 2.0);
    EXPECT_DOUBLE_EQ(*f.mean, 2.0);
}

TEST(Spc, RunRules) {
    struct Case {
        std::vector<double> values;
        std::vector<std::uint8_t> flags;
    };
    const std::uint8_t R1 = RuleBeyond3Sigma, R2 = RuleTwoOfThree, R3 = RuleFourOfFive, R4 = RuleEightOneSide;
    const Case cases[] = {
        {{0.5, 3.5, -3.1}, {0, R1, R1}},
        {{0.5, 3.0, -0.5}, {0, 0, 0}}, // on 3 sigma is not beyond it
        {{2.5, 0, 2.5}, {0, 0, R2}},
        {{2.5, -2.5, 2.5}, {0, 0, R2}},
        {{2.5, -2.5, -0.5}, {0, 0, 0}},
        {{2.5, 2.5, 0}, {0, R2, 0}},
        {{1.5, 1.5, 0, 1.5, 1.5}, {0, 0, 0, 0, R3}},
        {{0, 1.5, 1.5, 1.5, 1.5}, {0, 0, 0, 0, R3}},
        {{1.5, 1.5, -1.5, 1.5, 0.5}, {0, 0, 0, 0, 0}},
        {{.1, .1, .1, .1, .1, .1, .1, .1}, {0, 0, 0, 0, 0, 0, 0, R4}},
        {{.1, .1, .1, .1, .1, .1, .1, -.1}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {{.1, .1, .1, 0, .1, .1, .1, .1}, {0, 0, 0, 0, 0, 0, 0, 0}}, // on the centre breaks the run
        {{3.5, 3.5}, {R1, R1 | R2}},
    };
    for (const Case& c : cases) {
        const auto flags = runRuleFlags(c.values, 0.0, 1.0);
        EXPECT_EQ(flags, c.flags) << ::testing::PrintToString(c.values);
    }
    EXPECT_EQ(runRuleFlags(std::vector<double>{5, 6}, 0.0, 0.0), (std::vector<std::uint8_t>{0, 0}));
}

// The table judges and counts every row as it is stored, whoever watches.
TEST(ReadingTableSpc, KeepsValuesVerdictsAndFiguresFromTheFirstRow) {
    TReadingTable t;
    TReadingLog log(t);
    const QDateTime when(QDate(2024, 3, 5), QTime(9, 0));
    log.AppendReading(" 99.80", "", true, 1, true, when, Verdict::Pass);
    log.AppendReading("100.70", "", true, 1, true, when, Verdict::Fail);
    log.AppendReading("    OL", "", true, 1, true, when, Verdict::Fail);
    log.AppendReading("100.10", "", false, 1, true, when); // ohm sign off: no value
    log.AppendReading(" 0.1002", "", true, 0, true, when, Verdict::Pass);
    ASSERT_EQ(t.recordCount(), 5);
    EXPECT_DOUBLE_EQ(*t.ohms(0), 0.0998);
    EXPECT_FALSE(t.ohms(2));
    EXPECT_FALSE(t.ohms(3));
    EXPECT_EQ(t.comparatorVerdict(1), Verdict::Fail);
    EXPECT_EQ(t.limitsVerdict(1), Verdict::None);
    SpcFigures f = t.figures();
    EXPECT_EQ(f.rows, 5);
    EXPECT_EQ(f.n, 3);
    EXPECT_EQ(f.pass, 2);
    EXPECT_EQ(f.fail, 2);

    QSignalSpy changed(&t, &TReadingTable::limitsChanged);
    t.setLimits(*parseLimits(u"99.5m:100.5m"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(t.limitsVerdict(0), Verdict::Pass);
    EXPECT_EQ(t.limitsVerdict(1), Verdict::Fail);
    EXPECT_EQ(t.limitsVerdict(2), Verdict::Fail); // OL: past the upper limit
    EXPECT_EQ(t.verdict(2), Verdict::Fail);
    EXPECT_EQ(t.verdict(4), Verdict::Pass);
    f = t.figures();
    EXPECT_EQ(f.above, 1);
    EXPECT_EQ(f.pass, 2);
    EXPECT_EQ(f.fail, 2);

    // Rows brought in from another table keep their comparator verdict and get these limits.
    TReadingTable loaded;
    loaded.appendRow(1, {"t", "101.0", "mOhm", ""}, Verdict::Pass);
    loaded.appendRow(2, {"t", "100.0", "mOhm", ""});
    t.takeRows(loaded);
    EXPECT_EQ(t.limitsVerdict(5), Verdict::Fail);
    EXPECT_EQ(t.verdict(5), Verdict::Fail);
    EXPECT_EQ(t.verdict(6), Verdict::Pass);
    EXPECT_EQ(t.figures().n, 5);

    TReadingTable empty;
    empty.takeRows(t); // whole storage moves; judged again under empty's (no) limits
    EXPECT_EQ(empty.figures().n, 5);
    EXPECT_EQ(empty.limitsVerdict(5), Verdict::None);
    EXPECT_EQ(empty.figures().pass, 3);
    EXPECT_EQ(t.figures().rows, 0);

    empty.clear();
    EXPECT_EQ(empty.figures().rows, 0);
    EXPECT_FALSE(empty.figures().mean);
}

} // namespace

#include "spcplot.h"

namespace {

// Every value lands in a bin, the bins reach both limits, and their width is a round step.
TEST(SpcPlot, HistogramBinsTakeInValuesAndLimits) {
    struct Case {
        std::vector<double> values;
        km::Limits limits;
    };
    const Case cases[] = {
        {{0.1001, 0.1002, 0.0999, 0.1003}, {0.0995, 0.1005}},
        {{5, 5, 5}, {}},
        {{-3, 7, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {std::nullopt, 10.0}},
        {{1000}, {}},
    };
    for (const Case& c : cases) {
        const auto b = km::spcplot::histogramBins(c.values, c.limits);
        std::int64_t total = 0;
        for (auto n : b.counts)
            total += n;
        EXPECT_EQ(total, std::int64_t(c.values.size()));
        const double hi = b.lo + b.width * double(b.counts.size());
        for (double v : c.values) {
            EXPECT_GE(v, b.lo);
            EXPECT_LE(v, hi);
        }
        if (c.limits.lo) {
            EXPECT_LE(b.lo, *c.limits.lo);
        }
        if (c.limits.hi) {
            EXPECT_GE(hi, *c.limits.hi);
        }
        const double m = b.width / std::pow(10.0, std::floor(std::log10(b.width) + 1e-12));
        EXPECT_TRUE(std::abs(m - 1) < 1e-9 || std::abs(m - 2) < 1e-9 || std::abs(m - 5) < 1e-9) << b.width;
        EXPECT_GE(b.counts.size(), 1u);
    }
}

} // namespace

#include "spcsummary.h"

#include <random>

namespace {

using km::Limits;
using km::TReadingTable;
using km::Verdict;

// An overload is past any upper limit; any other row without a value is judged by nothing.
TEST(Judgement, OverloadFailsAnUpperLimitOnly) {
    const struct {
        Limits limits;
        std::optional<double> ohms;
        bool overload;
        Verdict want;
    } cases[] = {
        {{1.0, 2.0}, std::nullopt, true, Verdict::Fail},
        {{std::nullopt, 2.0}, std::nullopt, true, Verdict::Fail},
        {{1.0, std::nullopt}, std::nullopt, true, Verdict::None},
        {{}, std::nullopt, true, Verdict::None},
        {{1.0, 2.0}, std::nullopt, false, Verdict::None},
        {{1.0, 2.0}, 1.5, false, Verdict::Pass},
        {{1.0, 2.0}, 2.5, false, Verdict::Fail},
    };
    for (const auto& c : cases)
        EXPECT_EQ(km::judge(c.limits, c.ohms, c.overload), c.want)
            << c.ohms.value_or(-1) << " overload " << c.overload;
}

// The rows' verdicts and the yield, as every output reads them: OL fails HI, a blank row is
// counted apart and never passes, even with the comparator's PASS beside it.
TEST(Judgement, TableRowsOverloadsAndRowsWithoutAValue) {
    struct Row {
        const char* main;
        const char* unit;
        Verdict comparator;
        Verdict want;
    };
    const Row rows[] = {
        {"1.500", "Ohm", Verdict::None, Verdict::Pass},  {"    OL", "Ohm", Verdict::None, Verdict::Fail},
        {"2.500", "Ohm", Verdict::None, Verdict::Fail},  {"", "Ohm", Verdict::Pass, Verdict::None},
        {"------", "Ohm", Verdict::None, Verdict::None}, {"1.200", "Ohm", Verdict::Fail, Verdict::Fail},
        {"1.100", "Ohm", Verdict::Pass, Verdict::Pass},  {"  ol  ", "KOhm", Verdict::None, Verdict::Fail},
    };
    TReadingTable t;
    t.setLimits({1.0, 2.0});
    for (const Row& r : rows)
        t.appendRow(1, {"2024-03-05 10:00:00", r.main, r.unit, ""}, r.comparator);
    for (qsizetype i = 0; i < t.recordCount(); ++i)
        EXPECT_EQ(t.verdict(i), rows[i].want) << i << " " << rows[i].main;
    EXPECT_TRUE(t.overload(1));
    EXPECT_FALSE(t.ohms(1));
    const km::SpcFigures f = t.figures();
    EXPECT_EQ(f.pass, 2);
    EXPECT_EQ(f.fail, 4);
    EXPECT_EQ(f.unjudged, 2);
    EXPECT_DOUBLE_EQ(*f.yield, 2.0 / 6.0);
    // Judged again under other limits, from what the rows keep.
    t.setLimits({1.0, std::nullopt});
    EXPECT_EQ(t.verdict(1), Verdict::None);
    t.setLimits({std::nullopt, 3.0});
    EXPECT_EQ(t.verdict(1), Verdict::Fail);
    EXPECT_EQ(t.verdict(2), Verdict::Pass);
}

// A refusal names what is wrong with the text given.
TEST(Judgement, NominalAndToleranceRefusedWithTheTrueReason) {
    const struct {
        const char* nominal;
        const char* tolerance;
        const char* reason;
    } cases[] = {
        {"100m", "0.5m%", "plain number"}, {"100m", "1%%", "one % sign"},  {"1e308", "1e308", "out of range"},
        {"1e308", "200%", "out of range"}, {"100m", "0%", "above zero"},   {"100m", "-1m", "above zero"},
        {"100m", "1 k %", "plain number"}, {"100m", "x%", "plain number"},
    };
    for (const auto& c : cases) {
        QString why;
        EXPECT_FALSE(
            km::limitsFromNominal(QString::fromUtf8(c.nominal), QString::fromUtf8(c.tolerance), &why))
            << c.nominal << " " << c.tolerance;
        EXPECT_TRUE(why.contains(QString::fromUtf8(c.reason))) << c.tolerance << ": " << why.toStdString();
    }
    const auto ok = km::limitsFromNominal(u"100m", u"0.5 %");
    ASSERT_TRUE(ok);
    EXPECT_NEAR(*ok->lo, 0.0995, 1e-15);
}

// Rule 1 marks exactly the points outside the drawn I chart limits, and the MR chart's
// breaches are marked and counted.
TEST(Judgement, ChartLinesAndMarksAgree) {
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.1, 0.0004);
    for (int trial = 0; trial < 20; ++trial) {
        TReadingTable t;
        for (int i = 0; i < 300; ++i) {
            double v = noise(gen);
            if (i % 37 == 5) v += 0.003; // a jump now and then
            const QByteArray main = QByteArray::number(v * 1000, 'f', 4);
            t.appendRow(i + 1, {"2024-03-05 10:00:00", main, "mOhm", ""});
        }
        const km::SpcSnapshot s = km::spcSnapshot(t);
        const km::SpcFigures& f = s.figures;
        ASSERT_TRUE(f.iUcl && f.iLcl && f.mrUcl);
        EXPECT_NEAR(*f.iUcl - *f.mean, 3 * *f.sigmaWithin, 1e-15);
        std::int64_t marked = 0;
        for (std::size_t i = 0; i < s.values.size(); ++i) {
            const bool outside = s.values[i] > *f.iUcl || s.values[i] < *f.iLcl;
            EXPECT_EQ(bool(s.flags[i] & km::RuleBeyond3Sigma), outside) << trial << " " << i;
            const bool above = i > 0 && std::abs(s.values[i] - s.values[i - 1]) > *f.mrUcl;
            EXPECT_EQ(bool(s.mrAbove[i]), above) << i;
            marked += above;
        }
        EXPECT_GT(marked, 0);
        EXPECT_EQ(s.mrAboveCount, marked);
        ASSERT_TRUE(s.resolution);
        EXPECT_NEAR(*s.resolution, 1e-7, 1e-18); // a power of ten: the last bit differs between C libraries
        EXPECT_FALSE(s.tooCoarse);
    }
}

// Readings coarser than their spread are said to be so; sigma 0 is said as such.
TEST(Judgement, CoarseReadingsAndSigmaZeroAreSaid) {
    TReadingTable coarse;
    coarse.setLimits({0.0001, 0.0002});
    for (int i = 0; i < 88; ++i) // mostly the same last digit, now and then one up
        coarse.appendRow(i + 1, {"2024-03-05 10:00:00", i % 11 == 0 ? "0.1235" : "0.1234", "mOhm", ""});
    const km::SpcSnapshot s = km::spcSnapshot(coarse);
    EXPECT_TRUE(s.tooCoarse);
    const auto rows = km::figureRows(s, km::engineeringUnitFor(s.figures));
    const auto text = [&](const char* label) {
        for (const auto& [l, t] : rows)
            if (l == QLatin1String(label)) return t;
        return QString();
    };
    EXPECT_TRUE(text("Control limits").contains(QLatin1String("too coarse")))
        << text("Control limits").toStdString();

    TReadingTable flat;
    flat.setLimits({0.0001, 0.0002});
    for (int i = 0; i < 5; ++i)
        flat.appendRow(i + 1, {"2024-03-05 10:00:00", "0.1234", "mOhm", ""});
    const km::SpcSnapshot z = km::spcSnapshot(flat);
    const auto zr = km::figureRows(z, km::engineeringUnitFor(z.figures));
    for (const auto& [l, t] : zr) {
        if (l == QLatin1String("Cp") || l == QLatin1String("Cpk") || l == QLatin1String("Pp") ||
            l == QLatin1String("Ppk")) {
            EXPECT_EQ(t, QStringLiteral("none: sigma 0")) << l.toStdString();
        }
    }
    // Without limits, "-" says there is nothing to judge against.
    EXPECT_EQ(km::capabilityText(std::nullopt, 0.0, false), QStringLiteral("-"));
}

// A spread far below the block's unit keeps six digits in a prefix of its own, never an exponent.
TEST(Judgement, SpreadsInEngineeringUnits) {
    const km::EngineeringUnit m{1e3, QStringLiteral("mOhm")};
    const struct {
        double ohms;
        const char* want;
    } cases[] = {{8.69788e-8, "86.9788 nOhm"},
                 {2e-4, "0.2 mOhm"},
                 {1.5e-6, "0.0015 mOhm"},
                 {0, "0 mOhm"},
                 {3e-12, "3 pOhm"}};
    for (const auto& c : cases)
        EXPECT_EQ(km::formatSpread(c.ohms, m), QString::fromUtf8(c.want));
    EXPECT_EQ(km::formatSpread(1.5e-6, {1, QStringLiteral("Ohm")}), QString::fromUtf8("1.5 \u00b5Ohm"));
}

// Bins a whole number of display steps wide, edges between the steps: no bin empty by rounding.
TEST(SpcPlot, HistogramBinsAtTheDisplayResolution) {
    for (double r : {1e-7, 1e-4, 0.01, 1.0}) {
        std::vector<double> values;
        for (int k = 0; k < 400; ++k) // every step from 1000 to 1039 taken ten times
            values.push_back(double(1000 + k % 40) * r);
        const auto b = km::spcplot::histogramBins(values, {}, r);
        const double steps = b.width / r;
        EXPECT_NEAR(steps, std::round(steps), 1e-6) << r;
        for (std::size_t i = 0; i < b.counts.size(); ++i)
            EXPECT_EQ(b.counts[i], std::int64_t(10 * std::llround(steps))) << r << " bin " << i;
    }
}

// "All files" read late to early still spans from the earliest time to the latest.
TEST(Judgement, TimeSpanNeverRunsBackwards) {
    TReadingTable t;
    t.appendRow(1, {"2024-03-05 11:00:00", "1.0", "Ohm", ""});
    t.appendRow(2, {"2024-03-05 11:00:05", "1.0", "Ohm", ""});
    t.appendRow(1, {"2024-03-05 09:00:00", "1.0", "Ohm", ""});
    t.appendRow(2, {"2024-03-05 09:00:05", "1.0", "Ohm", ""});
    const km::SpcSnapshot s = km::spcSnapshot(t);
    ASSERT_TRUE(s.firstMsecs && s.lastMsecs);
    EXPECT_EQ(*s.lastMsecs - *s.firstMsecs, (2 * 3600 + 5) * 1000);
}

} // namespace
