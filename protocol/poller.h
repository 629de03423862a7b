#pragma once
// The polling side of the main window without its widgets: the sampling tick,
// the pending key and the interval edit's rule. The window calls these from its
// QTimer, its key buttons and its input-delay timer.

#include "commandmanager.h"

#include <QString>
#include <mutex>
#include <vector>

namespace km {

constexpr int kDefaultIntervalMs = 1000;
constexpr int kMinIntervalMs = 1000;
constexpr int kMaxIntervalMs = 99999999;

class TPoller {
public:
    explicit TPoller(TCommandManager& ACM) : FCM(ACM) {}

    // timerIntervalTimer: queues the pending key frame, or a poll when there is none.
    void Tick();
    // btnCmdClick: the newest click replaces a key not yet sent.
    void KeyClick(int tag);

    std::vector<int> SendCommands() const;

private:
    TCommandManager& FCM;
    mutable std::mutex FCS;
    std::vector<int> FSendCommands; // at most one key code
};

// The input-delay rule of the sampling-interval edit. Returns the sampling period in
// ms; *fixedText receives the text the edit must hold ("1000" when the text is not an
// integer or lies outside 1000..99999999, the text itself otherwise).
int ValidateIntervalText(const QString& text, QString* fixedText = nullptr);

// The interval edit's key filter: digits and backspace pass.
bool IntervalKeyAccepted(QChar key);

} // namespace km
