// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Statistics over logged readings, updated one reading at a time (Welford), so
// a table that grows for hours never needs a rescan and the mean does not drift.

#include "verdict.h"

#include <cstdint>
#include <optional>

namespace km {

class RunningStats {
public:
    // A reading without a number (blank, "OL", ...) still counts for its verdict.
    void add(std::optional<double> value, Verdict verdict = Verdict::None);
    void reset() { *this = RunningStats(); }

    std::int64_t count() const { return m_n; }                  // readings with a number
    std::int64_t notNumberCount() const { return m_notNumber; } // readings without one
    std::optional<double> min() const;
    std::optional<double> max() const;
    std::optional<double> mean() const;
    std::optional<double> variance() const; // sample (n - 1); needs two readings
    std::optional<double> stdDev() const;

    std::int64_t passCount() const { return m_pass; }
    std::int64_t failCount() const { return m_fail; }
    // PASS / (PASS + FAIL), 0..1; nothing while no verdict was seen.
    std::optional<double> yield() const;

private:
    std::int64_t m_n = 0;
    std::int64_t m_notNumber = 0;
    double m_shift = 0; // first reading
    double m_mean = 0;  // of readings minus m_shift
    double m_m2 = 0;
    double m_min = 0;
    double m_max = 0;
    std::int64_t m_pass = 0;
    std::int64_t m_fail = 0;
};

} // namespace km
