// SPDX-License-Identifier: GPL-3.0-or-later
#include "poller.h"

namespace km {

void TPoller::Tick() {
    std::lock_guard lk(FCS);
    if (FSendCommands.empty()) {
        m_commandManager.TransCommand(cmdGetData);
    } else {
        const int code = FSendCommands.front();
        FSendCommands.erase(FSendCommands.begin());
        m_commandManager.TransCommand(TCMD(uint8_t(code)));
    }
}

void TPoller::KeyClick(int tag) {
    std::lock_guard lk(FCS);
    // A user's quick presses all count; a key held on auto-repeat stops adding past the cap.
    if (FSendCommands.size() < kMaxPendingKeys) FSendCommands.push_back(tag);
}

std::vector<int> TPoller::SendCommands() const {
    std::lock_guard lk(FCS);
    return FSendCommands;
}

} // namespace km
