/*
 * Each tick sends the meter one command: a waiting key press if there is one, otherwise a data
 * poll. The interval helpers fall back to the default for text that is not a whole number within
 * range.
 */
#include "upoller.h"

namespace km {

void TPoller::Tick() {
    std::lock_guard lk(FCS);
    if (FSendCommands.empty()) {
        FCM.TransCommand(cmdGetData);
    } else {
        const int code = FSendCommands.front();
        FSendCommands.erase(FSendCommands.begin());
        FCM.TransCommand(TCMD(uint8_t(code)));
    }
}

void TPoller::KeyClick(int tag) {
    std::lock_guard lk(FCS);
    // Clearing first leaves only the latest key waiting, so two clicks before a tick send one.
    FSendCommands.clear();
    FSendCommands.push_back(tag);
}

std::vector<int> TPoller::SendCommands() const {
    std::lock_guard lk(FCS);
    return FSendCommands;
}

int ValidateIntervalText(const QString& text, QString* fixedText) {
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok || value < kMinIntervalMs || value > kMaxIntervalMs) {
        if (fixedText) *fixedText = QString::number(kDefaultIntervalMs);
        return kDefaultIntervalMs;
    }
    if (fixedText) *fixedText = text;
    return value;
}

bool IntervalKeyAccepted(QChar key) {
    // QChar(8) is backspace, so the field can still be edited.
    return (key >= QLatin1Char('0') && key <= QLatin1Char('9')) || key == QChar(8);
}

} // namespace km
