#pragma once
// Statistics over logged readings, updated one reading at a time (Welford), so
// a table that grows for hours never needs a rescan and the mean does not drift.

#include <cstdint>
#include <optional>

namespace km {

// The comparator's verdict for one reading. A logged row does not carry it (the
// panel's PASS/FAIL marks are not stored), so whoever appends the row says so.
enum class Verdict { None, Pass, Fail };

// PASS/FAIL marks as the panel shows them; only meaningful with the comparator on.
constexpr Verdict verdictFromPanel(bool comp, bool pass, bool fail) {
    if (!comp) return Verdict::None;
    if (fail) return Verdict::Fail;
    return pass ? Verdict::Pass : Verdict::None;
}

class RunningStats {
public:
    // A reading without a number (blank, "OL", ...) still counts for its verdict.
    void add(std::optional<double> value, Verdict verdict = Verdict::None);
    void reset() { *this = RunningStats(); }

    std::int64_t count() const { return n_; }                  // readings with a number
    std::int64_t notNumberCount() const { return notNumber_; } // readings without one
    std::optional<double> min() const;
    std::optional<double> max() const;
    std::optional<double> mean() const;
    std::optional<double> variance() const; // sample (n - 1); needs two readings
    std::optional<double> stdDev() const;

    std::int64_t passCount() const { return pass_; }
    std::int64_t failCount() const { return fail_; }
    // PASS / (PASS + FAIL), 0..1; nothing while no verdict was seen.
    std::optional<double> yield() const;

private:
    std::int64_t n_ = 0;
    std::int64_t notNumber_ = 0;
    double shift_ = 0; // first reading
    double mean_ = 0;  // of readings minus shift_
    double m2_ = 0;
    double min_ = 0;
    double max_ = 0;
    std::int64_t pass_ = 0;
    std::int64_t fail_ = 0;
};

} // namespace km
