// SPDX-License-Identifier: GPL-3.0-or-later
#include "signalguard.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace km {

namespace {

// A slot's life: Free -> Filling (path being copied) -> Held -> Free, or Held -> Ending when
// the handler takes it; an Ending slot is never reused, so the handler reads a stable path.
enum SlotState : int { Free, Filling, Held, Ending };

struct Slot {
    std::atomic<int> state{Free};
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

Slot g_slots[SignalGuard::kMaxPaths];

constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP};

void onEndingSignal(int sig) {
    const int savedErrno = errno;
    for (Slot& s : g_slots) {
        int held = Held;
        if (s.state.compare_exchange_strong(held, Ending)) ::unlink(s.path);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // Blocked until this handler returns, then delivered with the default action.
    ::raise(sig);
    errno = savedErrno;
}

struct Changed {
    int sig = 0;
    void (*ours)(int) = nullptr; // what we installed
    bool changed = false;
    struct sigaction old {};
};

std::mutex g_mutex;
int g_guards = 0;
Changed g_changed[std::size(kEnding) + 1];

bool isOnly(const struct sigaction& sa, void (*handler)(int)) {
    return !(sa.sa_flags & SA_SIGINFO) && sa.sa_handler == handler;
}

void install() {
    struct sigaction ending {};
    ending.sa_handler = onEndingSignal;
    sigemptyset(&ending.sa_mask);
    for (int sig : kEnding)
        sigaddset(&ending.sa_mask, sig);
    ending.sa_flags = SA_RESTART;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);

    std::size_t i = 0;
    for (int sig : kEnding)
        g_changed[i++] = {sig, onEndingSignal, false, {}};
    g_changed[i] = {SIGXFSZ, SIG_IGN, false, {}};
    for (Changed& c : g_changed) {
        struct sigaction cur {};
        if (::sigaction(c.sig, nullptr, &cur) != 0 || !isOnly(cur, SIG_DFL)) continue;
        c.changed = ::sigaction(c.sig, c.sig == SIGXFSZ ? &ignore : &ending, &c.old) == 0;
    }
}

void restore() {
    for (Changed& c : g_changed) {
        if (!c.changed) continue;
        c.changed = false;
        struct sigaction cur {};
        // Someone who installed their own meanwhile keeps it.
        if (::sigaction(c.sig, nullptr, &cur) == 0 && isOnly(cur, c.ours))
            ::sigaction(c.sig, &c.old, nullptr);
    }
}

} // namespace

SignalGuard::SignalGuard() {
    const std::lock_guard lock(g_mutex);
    if (g_guards++ == 0) install();
}

SignalGuard::~SignalGuard() {
    forget();
    const std::lock_guard lock(g_mutex);
    if (--g_guards == 0) restore();
}

bool SignalGuard::removeOnSignal(const QByteArray& path) {
    forget();
    if (path.size() >= PATH_MAX) return false;
    for (int i = 0; i < kMaxPaths; ++i) {
        Slot& s = g_slots[i];
        int free = Free;
        if (!s.state.compare_exchange_strong(free, Filling)) continue;
        std::memcpy(s.path, path.constData(), std::size_t(path.size()));
        s.path[path.size()] = '\0';
        s.state.store(Held);
        m_slot = i;
        return true;
    }
    return false;
}

void SignalGuard::forget() {
    if (m_slot < 0) return;
    int held = Held;
    // Ending: the handler has it, and the process is on its way out.
    g_slots[m_slot].state.compare_exchange_strong(held, Free);
    m_slot = -1;
}

} // namespace km
