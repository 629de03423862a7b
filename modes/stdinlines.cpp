// SPDX-License-Identifier: GPL-3.0-or-later
#include "stdinlines.h"

#include <QSocketNotifier>
#include <QString>

#ifndef Q_OS_WIN
#include <cerrno>
#include <unistd.h>
#endif

namespace km {

// False on Windows, where no notifier is made and readSome does nothing.
bool StdinLines::available() {
#ifdef Q_OS_WIN
    return false;
#else
    return true;
#endif
}

StdinLines::StdinLines(std::function<void(const QString&)> onLine, std::function<void()> onEnd)
    : m_onLine(std::move(onLine)), m_onEnd(std::move(onEnd)) {
#ifndef Q_OS_WIN
    // Watches descriptor 0 for readability; each activation does one read.
    m_notifier = std::make_unique<QSocketNotifier>(0, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { readSome(); });
#endif
}

StdinLines::~StdinLines() = default;

void StdinLines::readSome() {
#ifndef Q_OS_WIN
    char buffer[4096];
    ssize_t n = 0;
    do {
        // A read interrupted by a signal is retried.
        n = ::read(0, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        m_pending.append(buffer, n);
        // A line longer than any ID is cut off rather than kept growing.
        for (qsizetype end; (end = m_pending.indexOf('\n')) >= 0 || m_pending.size() > 4096;) {
            if (end < 0) end = m_pending.size();
            const QString line = QString::fromUtf8(m_pending.left(end)).trimmed();
            m_pending.remove(0, end + 1);
            if (!line.isEmpty()) m_onLine(line);
        }
        return;
    }
    // EAGAIN means no data yet; a read of 0 bytes or any other error ends the input.
    if (n < 0 && errno == EAGAIN) return;
    // Disabled so no further activations come; a final line without a newline is passed on before
    // onEnd.
    m_notifier->setEnabled(false);
    const QString last = QString::fromUtf8(m_pending).trimmed();
    m_pending.clear();
    if (!last.isEmpty()) m_onLine(last);
    m_onEnd();
#endif
}

} // namespace km
