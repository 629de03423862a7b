// SPDX-License-Identifier: GPL-3.0-or-later
// The thread pump and thread names where there is eventfd and pthreads.
#include "handoff.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace km {

void nameThisThread(const char* name) {
    char shortName[16] = {};
    // snprintf cuts the name to 15 characters plus the terminator, because Linux rejects longer
    // names with ERANGE.
    std::snprintf(shortName, sizeof shortName, "%s", name);
    pthread_setname_np(pthread_self(), shortName);
}

// --- ThreadPump -----------------------------------------------------------------------

ThreadPump::ThreadPump(std::function<void()> onWake, QObject* parent)
    : QObject(parent), m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_onWake(std::move(onWake)) {
    // The descriptor is non-blocking, so the read in the handler cannot stall the UI thread.
    if (m_fd < 0) qFatal("km305: eventfd: %s", std::strerror(errno));
    auto* notifier = new QSocketNotifier(int(m_fd), QSocketNotifier::Read, this);
    m_notifier = notifier;
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        uint64_t n = 0;
        // Reading returns the summed counter and resets it to zero, so several posts give one
        // callback. A failed or short read runs nothing.
        if (::read(int(m_fd), &n, sizeof n) != sizeof n) return;
        if (m_onWake) m_onWake();
    });
}

ThreadPump::~ThreadPump() {
    delete m_notifier;
    ::close(int(m_fd));
}

void ThreadPump::post() {
    const uint64_t one = 1;
    (void)!::write(int(m_fd), &one, sizeof one);
}

} // namespace km
