// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One record per part: the rule that turns the meter's readings, taken back to back, into
// captured parts. A part is captured when N readings in a row lie within a band; the value is
// their mean. The next capture is armed only after an open reading (probes lifted), so a part
// is never recorded twice and one lifted before it settled is not recorded at all. A part in
// contact that does not settle within the settle time is recorded as unstable with its last
// reading. Readings across a range change, a HOLD, a silent stretch or a lost link are never
// averaged together.
//
// Pure arithmetic over the readings it is fed, with their times: no clock, no device.

#include <QString>
#include <QStringView>
#include <QtGlobal>

#include <deque>
#include <optional>

namespace km::capture {

// One display frame as the rule needs it.
struct Reading {
    qint64 ms = 0;              // when it came, on a steady clock
    std::optional<double> ohms; // none: open (OL, blanks, dashes, the ohm sign off)
    QString text;               // the main display as shown, e.g. "100.20"
    QString unit;               // the unit text, e.g. "mOhm"
    double factor = 1.0;        // ohms per displayed unit (1e-3 for mOhm)
    bool hold = false;          // the meter's HOLD: the display is frozen
};

// The size of one display count in ohms: the last digit of text in units of factor.
double countOf(QStringView text, double factor);

// --band: display counts ("2") or a percentage of the value ("0.1%"); by default the larger of
// 2 counts and 0.1 %.
struct Band {
    enum class Kind { Default, Counts, Percent };
    Kind kind = Kind::Default;
    double amount = 0;
    // The band's width in ohms around a value whose display count is count.
    double width(double value, double count) const;
};
std::optional<Band> parseBand(QStringView text, QString* why = nullptr);

struct Options {
    int settle = 3;             // --settle N: readings in a row within the band
    Band band;                  // --band
    qint64 settleTimeMs = 5000; // --settle-time: in contact this long without settling: unstable
    // Readings further apart than this are not averaged together: whatever happened between
    // (a lift and the next part) went unseen.
    qint64 maxGapMs = 2000;
};

struct Capture {
    enum class Kind { Settled, Unstable };
    Kind kind = Kind::Settled;
    double ohms = 0;      // the mean of the settled readings, or the last reading (unstable)
    QString text;         // the value as the display would show it (the readings' digits)
    QString unit;         // the readings' unit text
    double count = 0;     // one display count, ohms
    qint64 contactMs = 0; // the first reading in contact
    qint64 atMs = 0;      // the reading that completed the capture
    int readings = 0;     // readings in contact, those of other ranges included
    qint64 settleMs() const { return atMs - contactMs; }
};

// What the rule has to say besides a capture, once each time it happens.
enum class Notice {
    None,
    RangeChanged,   // the display's count changed while settling: the band starts again
    Hold,           // the meter is on HOLD: nothing is captured until it measures again
    NotLifted,      // the value changed after a capture with no open reading between
    LiftedUnsettled // the probes left a part before it settled: nothing recorded
};

class CaptureRule {
public:
    enum class State {
        Armed,    // waiting for a part (the probes are lifted)
        Settling, // in contact, not settled yet
        Captured  // the part is recorded; waiting for the probes to lift
    };

    explicit CaptureRule(Options options = {}) : m_options(options) {}

    struct Step {
        std::optional<Capture> capture;
        Notice notice = Notice::None;
    };
    Step feed(const Reading& reading);
    // The meter went silent, or its link was lost: the readings before are not averaged with
    // those after, and a part captured before still needs a lift.
    void interrupted();

    State state() const { return m_state; }
    const Options& options() const { return m_options; }

private:
    Step settle(const Reading& reading);
    Capture settled() const;
    void restartContact();

    Options m_options;
    State m_state = State::Armed;
    std::deque<Reading> m_window; // the last readings of one range, at most `settle`
    std::optional<qint64> m_contactMs;
    int m_contactReadings = 0;
    std::optional<qint64> m_lastMs;
    bool m_held = false;
    double m_capturedOhms = 0, m_capturedCount = 0;
    bool m_toldNotLifted = false;
};

} // namespace km::capture
