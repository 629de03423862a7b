// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A reading's verdict: the meter's comparator (its PASS/FAIL marks in the logged
// frame) and, when the user set limits, the limits' own.

#include <cstdint>

namespace km {

enum class Verdict : std::uint8_t { None, Pass, Fail };

// PASS/FAIL marks as the panel shows them; only meaningful with the comparator on.
constexpr Verdict verdictFromPanel(bool comp, bool pass, bool fail) {
    if (!comp) return Verdict::None;
    if (fail) return Verdict::Fail;
    return pass ? Verdict::Pass : Verdict::None;
}

// The row's verdict from both: any FAIL fails it, else any PASS passes it.
constexpr Verdict combinedVerdict(Verdict comparator, Verdict limits) {
    if (comparator == Verdict::Fail || limits == Verdict::Fail) return Verdict::Fail;
    if (comparator == Verdict::Pass || limits == Verdict::Pass) return Verdict::Pass;
    return Verdict::None;
}

// "PASS", "FAIL" or "" for none.
constexpr const char* verdictLabel(Verdict v) {
    return v == Verdict::Pass ? "PASS" : v == Verdict::Fail ? "FAIL" : "";
}

} // namespace km
