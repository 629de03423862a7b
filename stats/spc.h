// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Statistical process control for individual readings (subgroups of one), the usual
// definitions:
//   overall standard deviation  s = sample sd (n - 1)
//   sigma within                MR-bar / d2, d2 = 1.128 (moving ranges of two readings)
//   Cp  = (HI - LO) / 6 sigma within     Cpk = min(HI - mean, mean - LO) / 3 sigma within
//   Pp, Ppk the same with s
//   I chart: mean +/- 3 sigma within (3 MR-bar / 1.128, the tables' 2.66 MR-bar), the same sigma
//   the run rules use, so rule 1 marks exactly the points outside the drawn limits;
//   MR chart: UCL 3.267 MR-bar, LCL 0
// A moving range joins two readings with a value that follow each other; rows without
// a value (overload, blank) are counted apart and skipped, never taken as 0. One-sided
// limits give Cpk and Ppk from their side, no Cp or Pp.
// SpcAccumulator takes readings one at a time (nothing is rescanned as a log grows);
// the run rules, which need the final centre line, look at the readings again.

#include "readinglimits.h"
#include "runningstats.h"
#include "verdict.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace km {

inline constexpr double kD2 = 1.128;     // d2 for moving ranges of two
inline constexpr double kE2 = 3.0 / kD2; // the I chart's limits from MR-bar (2.66 in the tables)
inline constexpr double kD4 = 3.267;     // D4 for n = 2, the MR chart's upper limit
inline constexpr double kSigmaFromMr = 1.0 / kD2;

struct SpcFigures {
    std::int64_t rows = 0;    // every reading, with or without a value
    std::int64_t n = 0;       // readings with a value
    std::int64_t noValue = 0; // overload, blank, no unit
    std::optional<double> mean, min, max;
    std::optional<double> stdDev;      // overall, n - 1
    std::optional<double> mrBar;       // average moving range
    std::optional<double> sigmaWithin; // mrBar / d2
    std::optional<double> cp, cpk, pp, ppk;
    std::optional<double> iLcl, iUcl, mrUcl; // control limits
    Limits limits;
    std::int64_t below = 0, above = 0;                  // readings outside LO, HI
    std::optional<double> fractionBelow, fractionAbove; // of n, for a limit that is set
    std::int64_t pass = 0, fail = 0;                    // rows' verdicts (comparator and limits)
    std::int64_t unjudged = 0;                          // rows neither PASS nor FAIL
    std::optional<double> yield;                        // pass / (pass + fail), the judged rows
};

class SpcAccumulator {
public:
    explicit SpcAccumulator(const Limits& limits = {}) : m_limits(limits) {}
    // Returns the limits' verdict for the reading (overload: "OL", no value, past the range).
    Verdict add(std::optional<double> ohms, Verdict comparator = Verdict::None, bool overload = false);
    // Back to no readings, keeping the limits.
    void reset() { *this = SpcAccumulator(m_limits); }
    const Limits& limits() const { return m_limits; }
    SpcFigures figures() const;

private:
    Limits m_limits;
    RunningStats m_stats;
    std::int64_t m_rows = 0;
    std::optional<double> m_last;
    double m_mrSum = 0;
    std::int64_t m_mrCount = 0;
    std::int64_t m_below = 0, m_above = 0;
    std::int64_t m_pass = 0, m_fail = 0;
};

// The run rules, as bits per reading.
enum RunRule : std::uint8_t {
    RuleBeyond3Sigma = 1, // one point beyond 3 sigma
    RuleTwoOfThree = 2,   // 2 of 3 in a row beyond 2 sigma, same side
    RuleFourOfFive = 4,   // 4 of 5 in a row beyond 1 sigma, same side
    RuleEightOneSide = 8, // 8 in a row on one side of the centre
};
inline constexpr int kRunRuleCount = 4;
const char* runRuleName(int index); // "beyond_3_sigma", ...; index 0..3 for bits 1, 2, 4, 8

// For each value (readings with a value, in order): the rules the point breaks, as the
// point that completes the pattern and is itself one of those beyond (the first readings
// count as a window of what there is). Zero sigma marks nothing.
std::vector<std::uint8_t> runRuleFlags(std::span<const double> values, double centre, double sigma);

} // namespace km
