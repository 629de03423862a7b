// SPDX-License-Identifier: GPL-3.0-or-later
// The trend plot's arithmetic: view selection, thinning, axis unit and ranges.
#include "trendmath.h"

#include <gtest/gtest.h>

#include <cmath>

#include <random>

using namespace km::trend;

namespace {

std::vector<Point> readingsAt(std::initializer_list<std::pair<double, double>> indexAndOhms) {
    std::vector<Point> pts;
    for (const auto& [i, ohms] : indexAndOhms)
        pts.push_back({i, qint64(i * 1000), ohms});
    return pts;
}

// For x from 3 to 4 over indexes 1 to 6, the readings at 3 and 4 are inside and the readings at 2
// and 5 are added as neighbours, which gives four points. The last argument multiplies each y, so
// 1.0 leaves the ohms as they are.
TEST(TrendMath, SelectionKeepsOneNeighbourOutsideEachEdge) {
    const auto pts = readingsAt({{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}, {6, 60}});
    // The sorted path searches by bisection and the unsorted path scans every point, so both paths
    // must give the same slice.
    for (bool sorted : {true, false}) {
        const Slice s = selectRange(pts, XMode::Reading, sorted, 3, 4, 1.0);
        ASSERT_EQ(s.points.size(), 4) << sorted;
        EXPECT_EQ(s.points.front(), QPointF(2, 20));
        EXPECT_EQ(s.points.back(), QPointF(5, 50));
        // the neighbours draw the line to the edge but do not stretch the y axis
        EXPECT_EQ(s.ys.lo, 30);
        EXPECT_EQ(s.ys.hi, 40);
    }
}

// The fixed seed makes the 500 random readings the same on every run. Any difference between the
// bisection and the full scan then shows up at one of the listed windows.
TEST(TrendMath, BisectionFindsWhatAFullScanFinds) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> ohms(0.001, 5000);
    std::vector<Point> pts;
    for (int i = 1; i <= 500; ++i)
        pts.push_back({double(i), qint64(i) * 1000, ohms(rng)});
    // The windows cover the first edge, a single index, a window that falls between two indexes, a
    // window that runs past the last index, one wholly after the data and one wholly before it.
    for (const auto& [x0, x1] : std::vector<std::pair<double, double>>{
             {0, 1}, {1, 1}, {0.5, 3.5}, {250, 250}, {250.5, 250.6}, {499, 600}, {600, 700}, {-10, 0}}) {
        const Slice fast = selectRange(pts, XMode::Reading, true, x0, x1, 1e-3);
        const Slice full = selectRange(pts, XMode::Reading, false, x0, x1, 1e-3);
        EXPECT_EQ(fast.points, full.points) << x0 << ".." << x1;
        EXPECT_EQ(fast.ys.any, full.ys.any) << x0 << ".." << x1;
    }
}

TEST(TrendMath, TimeAxisSkipsReadingsWithoutATime) {
    std::vector<Point> pts = readingsAt({{1, 1}, {2, 2}, {3, 3}});
    pts[1].msecs.reset();
    // In Time mode x is the reading's milliseconds, and the scale of 2.0 doubles y, so ohms 3 at
    // 3000 ms becomes (3000, 6). The reading whose time was reset has no x and is left out.
    const Slice s = selectRange(pts, XMode::Time, false, 0, 1e9, 2.0);
    ASSERT_EQ(s.points.size(), 2);
    EXPECT_EQ(s.points[0], QPointF(1000, 2));
    EXPECT_EQ(s.points[1], QPointF(3000, 6));
    // In Reading mode x is the index, so a reading without a time still counts.
    EXPECT_EQ(selectRange(pts, XMode::Reading, true, 0, 1e9, 1.0).points.size(), 3);
}

// With a budget of 200 there are 100 runs of ceil(10007 / 100) = 101 points. The last run holds
// only indexes 9999 to 10006, so the spike at 10006 sits in a run of 8 points.
TEST(TrendMath, ThinningKeepsEachRunsExtremesInOrder) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> y(-1, 1);
    QList<QPointF> in;
    for (int i = 0; i < 10007; ++i)
        in.push_back({double(i), y(rng)});
    in[10006].setY(50); // a spike in the short last run
    in[3].setY(-50);
    const int budget = 200;
    const QList<QPointF> out = thinned(in, budget);
    // Each run gives at most its lowest and highest point, so the output stays near the budget.
    // The strictly rising x also rules out a point kept twice.
    EXPECT_LE(out.size(), budget + 2);
    for (qsizetype k = 1; k < out.size(); ++k)
        EXPECT_LT(out[k - 1].x(), out[k].x());
    // every run's lowest and highest point survives
    const qsizetype per = (in.size() + budget / 2 - 1) / (budget / 2);
    for (qsizetype start = 0; start < in.size(); start += per) {
        const auto end = in.begin() + std::min(in.size(), start + per);
        const auto [lo, hi] = std::minmax_element(
            in.begin() + start, end, [](const QPointF& a, const QPointF& b) { return a.y() < b.y(); });
        EXPECT_TRUE(out.contains(*lo)) << start;
        EXPECT_TRUE(out.contains(*hi)) << start;
    }
}

// Three points fit within any budget of at least their count, so they come back unchanged.
TEST(TrendMath, ShortRunsAreNotThinned) {
    QList<QPointF> in{{1, 3}, {2, 1}, {3, 2}};
    EXPECT_EQ(thinned(in, 3), in);
    EXPECT_EQ(thinned(in, 2000), in);
}

// The scale depends on the size of the largest reading and not on its sign, so -0.5 gives mOhm and
// -2e6 gives KOhm. The switch to KOhm happens at exactly 1000, while 999.99 stays in Ohm.
TEST(TrendMath, AxisUnitFollowsTheLargestReading) {
    const struct {
        double largest, scale;
        const char* unit;
    } cases[] = {{0, 1, "Ohm"},      {0.0005, 1e3, "mOhm"}, {-0.5, 1e3, "mOhm"}, {1, 1, "Ohm"},
                 {999.99, 1, "Ohm"}, {1000, 1e-3, "KOhm"},  {-2e6, 1e-3, "KOhm"}};
    for (const auto& c : cases) {
        EXPECT_EQ(yScaleFor(c.largest), c.scale) << c.largest;
        EXPECT_EQ(yUnitFor(yScaleFor(c.largest)), QString::fromLatin1(c.unit)) << c.largest;
    }
}

// The expected numbers pad a span of 10 by 0.5 at each end. A flat line at -200 gets 2 on each
// side, and a flat line at zero still gets a height around zero.
TEST(TrendMath, YRangeHasRoomAndNeverZeroHeight) {
    // Builds an Extent that holds just the two given values.
    auto extent = [](double lo, double hi) {
        Extent e;
        e.add(lo);
        e.add(hi);
        return e;
    };
    // An Extent with nothing added maps to the fixed range 0 to 1.
    EXPECT_EQ(paddedYRange(Extent{}), std::make_pair(0.0, 1.0));
    const auto [a0, a1] = paddedYRange(extent(10, 20));
    EXPECT_DOUBLE_EQ(a0, 9.5);
    EXPECT_DOUBLE_EQ(a1, 20.5);
    const auto [b0, b1] = paddedYRange(extent(-200, -200));
    EXPECT_DOUBLE_EQ(b0, -202);
    EXPECT_DOUBLE_EQ(b1, -198);
    const auto [c0, c1] = paddedYRange(extent(0, 0));
    EXPECT_LT(c0, 0);
    EXPECT_GT(c1, 0);
}

// Data from 2 to 8 fill 6 of the 10 units, so the axis stays. Data from 2 to 6 fill only 4, so the
// axis is dropped.
TEST(TrendMath, AnAxisIsKeptOnlyWhileTheDataFillItWell) {
    EXPECT_TRUE(yRangeStillFits(0, 10, 2, 8));
    EXPECT_FALSE(yRangeStillFits(0, 10, 2, 6));    // half the height or less: zoom in
    EXPECT_FALSE(yRangeStillFits(0, 10, -1, 8));   // below the axis
    EXPECT_FALSE(yRangeStillFits(0, 10, 2, 10.5)); // above it
}

// With a width of 0, or a width wider than the data, the whole extent is shown. A width of 50
// shows the newest 50, which is 450 to 500.
TEST(TrendMath, XRangeShowsAllOrTheNewestStretch) {
    Extent xs;
    xs.add(100);
    xs.add(500);
    EXPECT_EQ(xRangeToShow(xs, 0, false, 0), std::make_pair(100.0, 500.0));
    EXPECT_EQ(xRangeToShow(xs, 50, false, 0), std::make_pair(450.0, 500.0));
    EXPECT_EQ(xRangeToShow(xs, 1000, false, 0), std::make_pair(100.0, 500.0));
    Extent one;
    one.add(7);
    // A single value gets a width of 1 when the third argument is false and 1000 when it is true.
    // An empty extent gives 0 to 1, or the 60000 before the fourth argument when the third
    // argument is true.
    EXPECT_EQ(xRangeToShow(one, 0, false, 0), std::make_pair(7.0, 8.0));
    EXPECT_EQ(xRangeToShow(one, 0, true, 0), std::make_pair(7.0, 1007.0));
    EXPECT_EQ(xRangeToShow(Extent{}, 0, false, 5e5), std::make_pair(0.0, 1.0));
    EXPECT_EQ(xRangeToShow(Extent{}, 0, true, 5e5), std::make_pair(5e5 - 60000, 5e5));
}

// Axis steps are 1, 2 or 5 x 10^n; the ends sit on whole steps; the axis of readings that are
// not negative never starts below zero; labels have just the decimals the step needs.
TEST(TrendMath, RoundAxisSteps) {
    struct Case {
        double lo, hi;
        double step, axisLo, axisHi;
        int decimals;
    };
    // Each row lists the data's low and high ends, then the expected step, the axis ends and the
    // label decimals. For example, 0.02 to 980 over about 6 ticks gives a step of 200, so the axis
    // runs from 0 to 1000.
    const Case cases[] = {
        {0.11027, 0.13736, 0.005, 0.110, 0.140, 3}, // the ticks once read 0.13736 / 0.11027
        {12.27, 12.41, 0.05, 12.25, 12.45, 2},
        {0.02, 980, 200, 0, 1000, 0},
        {0.001, 0.3, 0.05, 0, 0.3, 2},
        {-0.5, 0.3, 0.2, -0.6, 0.4, 1}, // a negative reading: the axis goes below zero
        {5, 5, 0.02, 4.94, 5.06, 2},    // no spread: still some height
        {0, 0, 0.5, 0, 1, 1},           // not below zero for a zero reading
    };
    for (const Case& c : cases) {
        const NiceAxis a = niceAxis(c.lo, c.hi, 6);
        // The tolerances are relative to the step, so a tiny step and a huge step are checked
        // equally closely.
        EXPECT_NEAR(a.step, c.step, c.step * 1e-9) << c.lo << ".." << c.hi;
        EXPECT_NEAR(a.lo, c.axisLo, c.step * 1e-6) << c.lo << ".." << c.hi;
        EXPECT_NEAR(a.hi, c.axisHi, c.step * 1e-6) << c.lo << ".." << c.hi;
        EXPECT_EQ(decimalsForStep(a.step), c.decimals) << a.step;
        EXPECT_LE(a.lo, c.lo);
        EXPECT_GE(a.hi, c.hi);
    }
    // Each step must be 1, 2 or 5 times a power of ten and must give 2 to 5 intervals over the
    // span. For example, a span of 33 takes a step of 10, because a step of 5 would give 6.6
    // intervals.
    for (double span : {1e-9, 3e-4, 0.7, 1.0, 7.0, 33.0, 1e6}) {
        const double s = niceStep(span, 5);
        // The 1e-12 keeps an exact power of ten from rounding down one decade, which would make
        // the mantissa 10 instead of 1.
        const double m = s / std::pow(10.0, std::floor(std::log10(s) + 1e-12));
        EXPECT_TRUE(std::abs(m - 1) < 1e-9 || std::abs(m - 2) < 1e-9 || std::abs(m - 5) < 1e-9) << span;
        EXPECT_GE(span / s, 2.0) << span;
        EXPECT_LE(span / s, 5.0 + 1e-9) << span;
    }
    // The spans are in milliseconds, and the steps land on whole minutes, seconds, half hours or
    // days. For example, 239000 / 6 is about 39833, which rounds up to one minute, while 10800000
    // / 6 is exactly 30 minutes.
    EXPECT_EQ(niceTimeStep(239'000, 6), 60'000);
    EXPECT_EQ(niceTimeStep(10'000, 6), 2'000);
    EXPECT_EQ(niceTimeStep(3 * 3600'000.0, 6), 1800'000);
    EXPECT_EQ(niceTimeStep(30 * 86400'000.0, 6), 5 * 86400'000.0);
}

} // namespace
