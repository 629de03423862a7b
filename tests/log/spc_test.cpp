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
    EXPECT_DOUBLE_EQ(*f.iUcl, 5.66);
    EXPECT_DOUBLE_EQ(*f.iLcl, 0.34);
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
    EXPECT_EQ(t.limitsVerdict(2), Verdict::None);
    EXPECT_EQ(t.verdict(2), Verdict::Fail); // the comparator's, kept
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
