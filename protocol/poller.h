// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The polling side of a meter session: the sampling tick and the pending key. The session
// calls these from its sampling timer and its owner's key clicks.

#include "commandmanager.h"

#include <cstddef>
#include <mutex>
#include <vector>

namespace km {

class TPoller {
public:
    explicit TPoller(TCommandManager& ACM) : m_commandManager(ACM) {}

    // timerIntervalTimer: queues the pending key frame, or a poll when there is none.
    void Tick();
    // btnCmdClick: queued behind the keys not yet sent, one going out per tick, in order.
    void KeyClick(int tag);
    // Keys waiting at most; later clicks are dropped until a tick sends one.
    static constexpr std::size_t kMaxPendingKeys = 16;

    std::vector<int> SendCommands() const;

private:
    TCommandManager& m_commandManager;
    mutable std::mutex FCS;
    std::vector<int> FSendCommands; // key codes in the order clicked
};

} // namespace km
