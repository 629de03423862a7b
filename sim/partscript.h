// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Parts presented to a virtual meter, one after another, as an operator probing them would:
// for each part the probes are lifted (OL) for a random 0.3-1.5 s, the contact settles over one
// to three readings, then the part's value is shown with the noise of one display count for a
// random 0.6-1.5 s (and at least 8 polls), then OL again. An unstable part wanders by several
// per cent at every poll for its time in contact (7 s unless its line says otherwise). After the
// last part the probes stay lifted.
//
// The list: `--simulate=cp2110:parts=FILE`, one part per line (a value such as "100.2m",
// "unstable" or "unstable 2.5s"; blank lines and lines starting with '#' are passed over), or
// `parts=random:NOMINAL,SPREAD%,N`, N values spread evenly (uniform) within NOMINAL +- SPREAD %.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace km::sim {

struct ScriptedPart {
    double ohms = 0;              // the part's value (unstable: what it wanders around)
    bool unstable = false;        // never settles
    double unstableSeconds = 7.0; // an unstable part's time in contact
    bool operator==(const ScriptedPart&) const = default;
};

// One part per line, as above; nullopt (and *why, naming the line) for anything else.
std::optional<std::vector<ScriptedPart>> parsePartList(QStringView text, QString* why = nullptr);
// "NOMINAL,SPREAD%,N" (the text after "random:"); the same list for the same text.
std::optional<std::vector<ScriptedPart>> randomParts(QStringView text, QString* why = nullptr);
// The value of a bridge entry's "parts=" option: "random:..." or a file's name.
std::optional<std::vector<ScriptedPart>> loadParts(const QString& value, QString* why = nullptr);

// A --simulate list split into its entries: at commas, except the two inside "parts=random:".
QStringList splitBridgeText(const QString& text);

class PartScript {
public:
    using Clock = std::chrono::steady_clock;
    PartScript(std::vector<ScriptedPart> parts, uint32_t seed);

    struct Shown {
        bool open = true;    // probes lifted: the meter reads OL
        double ohms = 0;     // in contact: the value before the display's count noise
        int noiseCounts = 0; // -1, 0 or +1 display counts added by the meter
    };
    // What the meter reads at this poll. Thread-safe.
    Shown next(Clock::time_point now);
    // Parts whose contact has begun so far.
    size_t presented() const;
    const std::vector<ScriptedPart>& parts() const { return m_parts; }

private:
    enum class Phase { Lifted, Settling, Holding, Done };
    void begin(Phase phase, Clock::time_point now);

    const std::vector<ScriptedPart> m_parts;
    mutable std::mutex m_mutex;
    std::mt19937 m_rng;
    Phase m_phase = Phase::Lifted;
    size_t m_index = 0; // the part being (or next to be) presented
    size_t m_presented = 0;
    Clock::time_point m_until{};
    bool m_started = false;
    int m_polls = 0;    // polls in the phase so far
    int m_minPolls = 1; // polls the phase lasts at least
    int m_settlePolls = 0;
    double m_settleStep = 0;
};

} // namespace km::sim
