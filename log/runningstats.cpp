#include "runningstats.h"

#include <algorithm>
#include <cmath>

namespace km {

void RunningStats::add(std::optional<double> value, Verdict verdict) {
    if (verdict == Verdict::Pass)
        ++pass_;
    else if (verdict == Verdict::Fail)
        ++fail_;

    if (!value || !std::isfinite(*value)) {
        ++notNumber_;
        return;
    }
    const double x = *value;
    ++n_;
    if (n_ == 1) {
        min_ = max_ = shift_ = x;
    } else {
        if (x < min_) min_ = x;
        if (x > max_) max_ = x;
    }
    // Working relative to the first reading keeps the running mean small, so a
    // large offset (kilohms) with tiny noise loses no digits to rounding.
    const double y = x - shift_;
    const double delta = y - mean_;
    mean_ += delta / static_cast<double>(n_);
    m2_ += delta * (y - mean_);
}

std::optional<double> RunningStats::min() const {
    return n_ > 0 ? std::optional<double>(min_) : std::nullopt;
}

std::optional<double> RunningStats::max() const {
    return n_ > 0 ? std::optional<double>(max_) : std::nullopt;
}

std::optional<double> RunningStats::mean() const {
    return n_ > 0 ? std::optional<double>(shift_ + mean_) : std::nullopt;
}

std::optional<double> RunningStats::variance() const {
    if (n_ < 2) return std::nullopt;
    // m2 cannot go negative in exact arithmetic; rounding must not make it so
    return std::max(0.0, m2_) / static_cast<double>(n_ - 1);
}

std::optional<double> RunningStats::stdDev() const {
    const auto v = variance();
    return v ? std::optional<double>(std::sqrt(*v)) : std::nullopt;
}

std::optional<double> RunningStats::yield() const {
    const std::int64_t judged = pass_ + fail_;
    if (judged == 0) return std::nullopt;
    return static_cast<double>(pass_) / static_cast<double>(judged);
}

} // namespace km
