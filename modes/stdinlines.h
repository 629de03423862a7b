// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Lines from stdin as they come, on the event loop (no thread, no blocking read): what
// `inspect --ids -` reads a part ID at a time from, a barcode scanner's or a script's.

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace km {

class StdinLines : public QObject {
public:
    StdinLines(std::function<void(const QString&)> onLine, std::function<void()> onEnd);
    ~StdinLines() override;
    // Whether stdin can be read this way here (POSIX).
    static bool available();

private:
    void readSome();
    std::function<void(const QString&)> m_onLine;
    std::function<void()> m_onEnd;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QByteArray m_pending;
};

} // namespace km
