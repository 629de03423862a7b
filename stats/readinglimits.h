// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The user's own limits for a reading, in ohms, and the text forms they are given in:
// "99.5m:100.5m" (LO:HI, either side may be left empty for a one-sided limit), or a
// nominal value with a tolerance ("100m" and "0.5%" or "0.5m"). Values take an SI prefix
// (p n u µ m k K M G) and may end in "Ohm" or "Ω". The parsers take any text: they
// answer with a reason, never with a made-up limit.

#include "verdict.h"

#include <QString>
#include <QStringView>
#include <optional>

namespace km {

struct Limits {
    std::optional<double> lo; // ohms
    std::optional<double> hi;
    bool isSet() const { return lo || hi; }
    bool operator==(const Limits&) const = default;
};

// One value: "99.5m", "1.2 kOhm", "1e-3", "100Ω". Nothing (and why) for anything else,
// infinities and NaN included.
std::optional<double> parseSiValue(QStringView text, QString* error = nullptr);

// "LO:HI" with LO below HI; "LO:" or ":HI" for one side.
std::optional<Limits> parseLimits(QStringView text, QString* error = nullptr);

// Nominal and tolerance: "0.5%" of the nominal's size, or an absolute "0.5m"; symmetric.
std::optional<Limits> limitsFromNominal(QStringView nominal, QStringView tolerance, QString* error = nullptr);

// The limits' verdict for a reading: none without limits; a value on a limit passes; an
// overload ("OL", past the range) fails an upper limit; any other row without a value is none.
Verdict judge(const Limits& limits, std::optional<double> ohms, bool overload = false);

// A row's verdict from the comparator's and the limits': any FAIL fails it; with limits set, a
// row the limits could not judge (no value) never passes.
Verdict rowVerdict(const Limits& limits, Verdict comparator, Verdict byLimits);

// "99.5 mOhm .. 100.5 mOhm", "≥ 99.5 mOhm", "none".
QString limitsText(const Limits& limits);

} // namespace km
