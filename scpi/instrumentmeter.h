// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What the instrument needs from a meter, and nothing more: who it is, what it shows, a fresh
// display frame on request, a key press and the pass/fail judgement. serve/ gives one over a
// station's meter; the tests give a fake.

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace km::scpi {

// One display frame as the meter showed it.
struct MeterReading {
    QString main, sub;          // the display texts
    std::optional<double> ohms; // none for "OL", blanks, dashes, no unit
    bool overload = false;      // "OL"
};

// The last part an inspection captured (INITiate): one record per part, as `km305 inspect` has it.
struct PartResult {
    qint64 sequence = 0;
    QString partId;
    double corrected = 0; // ohms: the value judged (an unstable part's last reading)
    QString verdict;      // "PASS", "FAIL", "unstable" or "" (nothing to judge by)
    double settleSeconds = 0;
};

struct LimitPair {
    std::optional<double> lower, upper; // ohms
};

class InstrumentMeter {
public:
    virtual ~InstrumentMeter() = default;
    virtual QString model() const = 0;  // the bridge: "CP2110"
    virtual QString serial() const = 0; // the bridge's serial
    // The last display frame; none before the first.
    virtual std::optional<MeterReading> lastReading() const = 0;
    // Asks the meter for a display frame now; done(true) once the next one is decoded,
    // done(false) when none came in time or the meter is gone. done may run before this
    // returns.
    virtual void requestReading(std::function<void(bool fresh)> done) = 0;
    // The meter is there (its bridge not removed).
    virtual bool present() const { return true; }
    // Presses a front-panel key (1..15); false when the meter is gone.
    virtual bool pressKey(int code) = 0;
    // The user's limits and the meter's own judgement: with limits, whether the last reading
    // is outside them; without, the comparator's FAIL mark. None: nothing to judge.
    virtual LimitPair limits() const = 0;
    virtual void setLimits(const LimitPair& limits) = 0;
    virtual void resetLimits() = 0; // back to the run's own
    // The run's own limits: what DEF and *RST go back to.
    virtual LimitPair defaultLimits() const { return {}; }
    virtual std::optional<bool> failed() const = 0;
    // Inspection: parts captured one record each while initiated. A meter without it refuses.
    virtual bool startInspect() { return false; }
    virtual void stopInspect() {}
    virtual bool inspecting() const { return false; }
    virtual std::optional<PartResult> lastPart() const { return std::nullopt; }
};

} // namespace km::scpi
