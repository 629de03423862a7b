// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Notices a meter that does not answer: counts polls sent since the last acknowledgement or
// display frame. A bridge at the wrong UART speed, a meter switched off or a loose cable all
// look the same from here: writes succeed and nothing comes back. UI thread only.

#include <functional>

namespace km {

class TSilenceWatch {
public:
    // Polls in a row that may go unanswered before the meter counts as silent.
    static constexpr int kDefaultPolls = 3;

    explicit TSilenceWatch(int pollsBeforeSilent = kDefaultPolls);

    // Raised once when a stretch of silence begins, and once when the meter speaks again.
    std::function<void()> OnSilent;
    std::function<void()> OnAnswered;

    // A link opened: forget the last link's silence and answers.
    void Start();
    // A poll (or key frame) is about to be queued.
    void PollSent();
    // An acknowledgement or a display frame came back.
    void Answer();

    bool Silent() const { return m_silent; }
    // Whether anything came back since Start.
    bool EverAnswered() const { return m_everAnswered; }
    // Silent stretches since Start.
    int SilentStretches() const { return m_stretches; }

private:
    int m_limit;
    int m_unanswered = 0;
    bool m_silent = false;
    bool m_everAnswered = false;
    int m_stretches = 0;
};

} // namespace km
