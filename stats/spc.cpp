// SPDX-License-Identifier: GPL-3.0-or-later
#include "spc.h"

#include <algorithm>
#include <cmath>

namespace km {

// Counts every row, with or without a value. Returns the limits' verdict, while the pass and fail
// tallies count the row verdict that also takes in the comparator.
Verdict SpcAccumulator::add(std::optional<double> ohms, Verdict comparator, bool overload) {
    ++m_rows;
    // A non-finite value is dropped first, so infinity and NaN count as rows without a value. They
    // never reach the limits, the moving ranges or the below/above counts.
    if (ohms && !std::isfinite(*ohms)) ohms.reset();
    const Verdict byLimits = judge(m_limits, ohms, overload);
    const Verdict row = rowVerdict(m_limits, comparator, byLimits);
    if (row == Verdict::Pass) ++m_pass;
    if (row == Verdict::Fail) ++m_fail;
    // No verdict goes to m_stats, so its own pass/fail tallies stay at zero; figures() reads only
    // its value statistics.
    m_stats.add(ohms);
    // A row without a value leaves m_last as it was, so the next moving range joins the readings
    // on either side of the gap: 10, OL, 12 gives one range of 2.
    if (!ohms) return byLimits;
    const double x = *ohms;
    if (m_last) {
        m_mrSum += std::abs(x - *m_last);
        ++m_mrCount;
    }
    m_last = x;
    // The comparisons are strict, so a value exactly on a limit counts as neither below nor above.
    if (m_limits.lo && x < *m_limits.lo) ++m_below;
    if (m_limits.hi && x > *m_limits.hi) ++m_above;
    return byLimits;
}

SpcFigures SpcAccumulator::figures() const {
    SpcFigures f;
    f.rows = m_rows;
    f.n = m_stats.count();
    f.noValue = m_stats.notNumberCount();
    f.mean = m_stats.mean();
    f.min = m_stats.min();
    f.max = m_stats.max();
    f.stdDev = m_stats.stdDev();
    f.limits = m_limits;
    f.below = m_below;
    f.above = m_above;
    f.pass = m_pass;
    f.fail = m_fail;
    // Rows neither PASS nor FAIL, such as valued rows with no limits set and no comparator
    // verdict.
    f.unjudged = m_rows - m_pass - m_fail;
    if (m_pass + m_fail > 0) f.yield = double(m_pass) / double(m_pass + m_fail);
    if (f.n > 0) {
        // The fractions are of readings with a value, not of all rows: 2 below among 40 values in
        // 50 rows gives 0.05.
        if (m_limits.lo) f.fractionBelow = double(m_below) / double(f.n);
        if (m_limits.hi) f.fractionAbove = double(m_above) / double(f.n);
    }
    // A moving range needs two values, so f.mean is set whenever m_mrCount is positive. For
    // example, an MR-bar of 0.0564 gives a sigma within of 0.05.
    if (m_mrCount > 0) {
        f.mrBar = m_mrSum / double(m_mrCount);
        f.sigmaWithin = *f.mrBar / kD2;
        f.iUcl = *f.mean + 3 * *f.sigmaWithin;
        f.iLcl = *f.mean - 3 * *f.sigmaWithin;
        f.mrUcl = kD4 * *f.mrBar;
    }
    // Capability from a sigma: none when it is missing or zero.
    const auto capability = [&](std::optional<double> sigma, std::optional<double>& c,
                                std::optional<double>& ck) {
        // The negated comparison also rejects NaN.
        if (!sigma || !(*sigma > 0) || !f.mean) return;
        const double m = *f.mean;
        // Example: LO 99.5, HI 100.5 and sigma 0.1 give Cp = 1 / 0.6 ≈ 1.67.
        if (m_limits.lo && m_limits.hi) c = (*m_limits.hi - *m_limits.lo) / (6 * *sigma);
        std::optional<double> k;
        if (m_limits.hi) k = (*m_limits.hi - m) / (3 * *sigma);
        if (m_limits.lo) {
            const double lower = (m - *m_limits.lo) / (3 * *sigma);
            // Cpk takes the nearer limit. With a mean of 100.2 those limits give 0.3 / 0.3 = 1.0
            // above against 0.7 / 0.3 ≈ 2.33 below, so Cpk is 1.0.
            k = k ? std::min(*k, lower) : lower;
        }
        ck = k;
    };
    capability(f.sigmaWithin, f.cp, f.cpk);
    // Pp and Ppk use the overall sample sd, so they need two values but not two in a row.
    capability(f.stdDev, f.pp, f.ppk);
    return f;
}

const char* runRuleName(int index) {
    static constexpr const char* kNames[kRunRuleCount] = {"beyond_3_sigma", "2_of_3_beyond_2_sigma",
                                                          "4_of_5_beyond_1_sigma", "8_on_one_side"};
    // Any other index gives an empty name instead of reading past the table.
    return index >= 0 && index < kRunRuleCount ? kNames[index] : "";
}

std::vector<std::uint8_t> runRuleFlags(std::span<const double> values, double centre, double sigma) {
    std::vector<std::uint8_t> flags(values.size(), 0);
    // Zero, negative, NaN or infinite sigma leaves every flag zero.
    if (!(sigma > 0) || !std::isfinite(sigma)) return flags;
    // Which side each point lies on, and how many sigmas out.
    const auto side = [&](std::size_t i) { return values[i] > centre ? 1 : values[i] < centre ? -1 : 0; };
    const auto beyond = [&](std::size_t i, double k, int s) {
        return s > 0 ? values[i] > centre + k * sigma : values[i] < centre - k * sigma;
    };
    // How many of the window of `width` ending at i (shorter at the start) lie beyond k sigma on side s.
    const auto countBeyond = [&](std::size_t i, std::size_t width, double k, int s) {
        std::size_t n = 0;
        // The window ends at i and includes it. At i = 1 with width 3 it starts at 0 and holds
        // only two points.
        for (std::size_t j = i + 1 - std::min(width, i + 1); j <= i; ++j)
            n += beyond(j, k, s) ? 1 : 0;
        return n;
    };
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int s = side(i);
        // A point on the centre line is flagged by no rule, and it also breaks any run of eight
        // for the points that follow.
        if (s == 0) continue;
        std::uint8_t f = 0;
        if (beyond(i, 3, s)) f |= RuleBeyond3Sigma;
        // Point i must itself be beyond the band, so only the point completing the pattern gets
        // the flag.
        if (beyond(i, 2, s) && countBeyond(i, 3, 2, s) >= 2) f |= RuleTwoOfThree;
        if (beyond(i, 1, s) && countBeyond(i, 5, 1, s) >= 4) f |= RuleFourOfFive;
        if (i >= 7) {
            bool all = true;
            // Checks the seven points before i; with i itself that makes eight.
            for (std::size_t j = i - 7; j < i && all; ++j)
                all = side(j) == s;
            if (all) f |= RuleEightOneSide;
        }
        flags[i] = f;
    }
    return flags;
}

} // namespace km
