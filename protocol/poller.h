#pragma once
// The polling side of a meter session: the sampling tick and the pending key. The session
// calls these from its sampling timer and its owner's key clicks.

#include "commandmanager.h"

#include <mutex>
#include <vector>

namespace km {

class TPoller {
public:
    explicit TPoller(TCommandManager& ACM) : m_commandManager(ACM) {}

    // timerIntervalTimer: queues the pending key frame, or a poll when there is none.
    void Tick();
    // btnCmdClick: the newest click replaces a key not yet sent.
    void KeyClick(int tag);

    std::vector<int> SendCommands() const;

private:
    TCommandManager& m_commandManager;
    mutable std::mutex FCS;
    std::vector<int> FSendCommands; // at most one key code
};

} // namespace km
