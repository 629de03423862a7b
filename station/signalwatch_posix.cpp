// SPDX-License-Identifier: GPL-3.0-or-later
#include "signalwatch.h"

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace km {

namespace {

// SIGPIPE is caught so that a reader of stdout going away comes as a call of onSignal.
constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The write end of the live watch's socket pair. A signal handler may only write to a
// descriptor, so the pair is the one process-wide piece; the watch owns it.
std::atomic<int> g_wakeFd{-1};

void onSignalCaught(int) {
    // The handler only loads an atomic and writes one byte, one byte per signal.
    const int fd = g_wakeFd.load();
    if (fd < 0) return;
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
}

} // namespace

struct SignalWatch::Impl {
    int fds[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier;
    std::array<struct sigaction, kSignals.size()> old{};
};

SignalWatch::SignalWatch(std::function<void()> onSignal) {
    auto impl = std::make_unique<Impl>();
    // On failure m_impl stays null, so valid() is false and no handler is installed.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, impl->fds) != 0) return;
    int expected = -1;
    // The compare-exchange claims the process-wide slot only when no watch holds it. A second
    // watch closes its own pair and stays invalid.
    if (!g_wakeFd.compare_exchange_strong(expected, impl->fds[1])) {
        ::close(impl->fds[0]);
        ::close(impl->fds[1]);
        return;
    }
    impl->notifier = std::make_unique<QSocketNotifier>(impl->fds[0], QSocketNotifier::Read);
    QObject::connect(impl->notifier.get(), &QSocketNotifier::activated,
                     [fd = impl->fds[0], onSignal = std::move(onSignal)] {
                         char c;
                         // One byte is read per activation, so each signal gives one call of
                         // onSignal.
                         if (::read(fd, &c, 1) == 1) onSignal();
                     });
    struct sigaction sa {};
    sa.sa_handler = onSignalCaught;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets system calls interrupted by these signals resume.
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        sigaction(kSignals[i], &sa, &impl->old[i]);
    m_impl = std::move(impl);
}

SignalWatch::~SignalWatch() {
    if (!m_impl) return;
    for (std::size_t i = 0; i < kSignals.size(); ++i)
        sigaction(kSignals[i], &m_impl->old[i], nullptr);
    // The old handlers are restored before the slot is cleared and the pair closed. A late signal
    // then finds either the old handler or a -1 descriptor.
    g_wakeFd.store(-1);
    m_impl->notifier.reset();
    ::close(m_impl->fds[0]);
    ::close(m_impl->fds[1]);
}

bool SignalWatch::valid() const {
    return m_impl != nullptr;
}

} // namespace km
