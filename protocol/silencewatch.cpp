// SPDX-License-Identifier: GPL-3.0-or-later
#include "silencewatch.h"

#include <algorithm>

namespace km {

TSilenceWatch::TSilenceWatch(int pollsBeforeSilent) : m_limit(std::max(1, pollsBeforeSilent)) {}

void TSilenceWatch::Start() {
    m_unanswered = 0;
    m_silent = false;
    m_everAnswered = false;
    m_stretches = 0;
}

void TSilenceWatch::PollSent() {
    // Judged when the next poll goes out: the previous ones had a whole interval to be answered.
    if (m_unanswered >= m_limit && !m_silent) {
        m_silent = true;
        ++m_stretches;
        if (OnSilent) OnSilent();
    }
    if (m_unanswered < m_limit) ++m_unanswered;
}

void TSilenceWatch::Answer() {
    m_unanswered = 0;
    m_everAnswered = true;
    if (!m_silent) return;
    m_silent = false;
    if (OnAnswered) OnAnswered();
}

} // namespace km
