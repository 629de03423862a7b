// SPDX-License-Identifier: GPL-3.0-or-later
// Running statistics against a two-pass oracle, verdict counts and drift over long runs.
#include "runningstats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using km::RunningStats;
using km::Verdict;

namespace {

// Reference figures, each narrowed back to double, to compare with RunningStats.
struct TwoPass {
    double min, max, mean, stddev;
};

// Reference: long double, two passes (mean first, then squared deviations).
TwoPass twoPass(const std::vector<double>& xs) {
    // Summing in long double, and taking deviations from the mean already found, keeps the
    // reference away from the cancellation a one-pass sum of squares suffers. The n - 1 divisor
    // gives the sample deviation; a non-empty vector is needed for min_element.
    long double sum = 0;
    for (double x : xs)
        sum += x;
    const long double mean = sum / xs.size();
    long double ss = 0;
    for (double x : xs)
        ss += (x - mean) * (x - mean);
    return {*std::min_element(xs.begin(), xs.end()), *std::max_element(xs.begin(), xs.end()),
            static_cast<double>(mean), static_cast<double>(std::sqrt(ss / (xs.size() - 1)))};
}

// The name becomes the test-name suffix; the readings are offset plus normal noise with standard
// deviation spread, n of them.
struct Dist {
    const char* name;
    double offset;
    double spread;
    size_t n;
};

class StatsAgainstTwoPass : public ::testing::TestWithParam<Dist> {};

TEST_P(StatsAgainstTwoPass, Agrees) {
    const Dist& d = GetParam();
    // A fixed seed draws the same readings on every run.
    std::mt19937_64 rng(12345);
    std::normal_distribution<double> noise(0.0, d.spread);
    std::vector<double> xs(d.n);
    RunningStats s;
    for (double& x : xs) {
        x = d.offset + noise(rng);
        s.add(x);
    }
    const TwoPass ref = twoPass(xs);
    ASSERT_EQ(s.count(), static_cast<std::int64_t>(d.n));
    // Min and max are chosen readings, not computed ones, so they must match exactly.
    EXPECT_EQ(*s.min(), ref.min);
    EXPECT_EQ(*s.max(), ref.max);
    // The mean may differ by a relative 1e-13 plus a little in proportion to the spread; the
    // deviation may differ by a relative 1e-9.
    EXPECT_NEAR(*s.mean(), ref.mean, std::abs(ref.mean) * 1e-13 + d.spread * 1e-12) << d.name;
    EXPECT_NEAR(*s.stdDev(), ref.stddev, ref.stddev * 1e-9) << d.name;
}

INSTANTIATE_TEST_SUITE_P(Data, StatsAgainstTwoPass,
                         ::testing::Values(Dist{"milliohms", 0.0123, 0.0001, 10000},
                                           Dist{"kiloohms", 1500.0, 3.0, 10000},
                                           // a large offset with tiny noise breaks sum-of-squares
                                           Dist{"offset", 1e6, 1e-3, 100000},
                                           Dist{"million", 12.5, 0.02, 1000000}),
                         [](const auto& info) { return std::string(info.param.name); });

// With 3 and 5 the mean is 4 and the deviations are ±1, so the squares sum to 2; dividing by 2 - 1
// and taking the square root gives sqrt(2).
TEST(RunningStats, NothingUntilThereIsData) {
    RunningStats s;
    EXPECT_EQ(s.count(), 0);
    EXPECT_FALSE(s.min());
    EXPECT_FALSE(s.mean());
    EXPECT_FALSE(s.stdDev());
    EXPECT_FALSE(s.yield());
    s.add(3.0);
    EXPECT_EQ(*s.mean(), 3.0);
    EXPECT_FALSE(s.stdDev()) << "sample deviation needs two readings";
    s.add(5.0);
    EXPECT_DOUBLE_EQ(*s.stdDev(), std::sqrt(2.0));
}

// Only the four finite values count, so the mean is (1 + 2 + 3 + 4) / 4 = 2.5. The nullopt and the
// NaN count as not numbers, yet the nullopt's Fail still counts, and the yield is 2 / (2 + 2) =
// 0.5.
TEST(RunningStats, VerdictsAndNonNumbers) {
    RunningStats s;
    s.add(1.0, Verdict::Pass);
    s.add(std::nullopt, Verdict::Fail); // "OL" with FAIL lit
    s.add(2.0, Verdict::Pass);
    s.add(3.0, Verdict::Fail);
    s.add(4.0); // comparator off
    s.add(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(s.count(), 4);
    EXPECT_EQ(s.notNumberCount(), 2);
    EXPECT_EQ(s.passCount(), 2);
    EXPECT_EQ(s.failCount(), 2);
    EXPECT_DOUBLE_EQ(*s.yield(), 0.5);
    EXPECT_DOUBLE_EQ(*s.mean(), 2.5);

    // reset must clear the verdict and not-a-number counts along with the figures.
    s.reset();
    EXPECT_EQ(s.count(), 0);
    EXPECT_EQ(s.passCount(), 0);
    EXPECT_EQ(s.notNumberCount(), 0);
    EXPECT_FALSE(s.yield());
}

// A false first argument gives None whatever follows; with it true, the second argument gives
// Pass, the third Fail, and neither gives None.
TEST(RunningStats, PanelVerdict) {
    EXPECT_EQ(km::verdictFromPanel(false, true, false), Verdict::None);
    EXPECT_EQ(km::verdictFromPanel(true, true, false), Verdict::Pass);
    EXPECT_EQ(km::verdictFromPanel(true, false, true), Verdict::Fail);
    EXPECT_EQ(km::verdictFromPanel(true, false, false), Verdict::None);
}

} // namespace

namespace {

// Exact equality means any rounding that builds up in the mean or in the spread over a million
// adds fails the test.
TEST(RunningStats, AMillionEqualReadingsDoNotDrift) {
    RunningStats s;
    for (int i = 0; i < 1000000; ++i)
        s.add(1234.567);
    EXPECT_EQ(*s.mean(), 1234.567);
    EXPECT_EQ(*s.stdDev(), 0.0);
}

} // namespace
