// SPDX-License-Identifier: GPL-3.0-or-later
#include "runningstats.h"

#include <algorithm>
#include <cmath>

namespace km {

void RunningStats::add(std::optional<double> value, Verdict verdict) {
    if (verdict == Verdict::Pass)
        ++m_pass;
    else if (verdict == Verdict::Fail)
        ++m_fail;

    if (!value || !std::isfinite(*value)) {
        ++m_notNumber;
        return;
    }
    const double x = *value;
    ++m_n;
    if (m_n == 1) {
        m_min = m_max = m_shift = x;
    } else {
        if (x < m_min) m_min = x;
        if (x > m_max) m_max = x;
    }
    // Working relative to the first reading keeps the running mean small, so a
    // large offset (kilohms) with tiny noise loses no digits to rounding.
    const double y = x - m_shift;
    const double delta = y - m_mean;
    m_mean += delta / static_cast<double>(m_n);
    m_m2 += delta * (y - m_mean);
}

std::optional<double> RunningStats::min() const {
    return m_n > 0 ? std::optional<double>(m_min) : std::nullopt;
}

std::optional<double> RunningStats::max() const {
    return m_n > 0 ? std::optional<double>(m_max) : std::nullopt;
}

std::optional<double> RunningStats::mean() const {
    return m_n > 0 ? std::optional<double>(m_shift + m_mean) : std::nullopt;
}

std::optional<double> RunningStats::variance() const {
    if (m_n < 2) return std::nullopt;
    // m2 cannot go negative in exact arithmetic; rounding must not make it so
    return std::max(0.0, m_m2) / static_cast<double>(m_n - 1);
}

std::optional<double> RunningStats::stdDev() const {
    const auto v = variance();
    return v ? std::optional<double>(std::sqrt(*v)) : std::nullopt;
}

std::optional<double> RunningStats::yield() const {
    const std::int64_t judged = m_pass + m_fail;
    if (judged == 0) return std::nullopt;
    return static_cast<double>(m_pass) / static_cast<double>(judged);
}

} // namespace km
