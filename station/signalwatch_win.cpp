// SPDX-License-Identifier: GPL-3.0-or-later
// Windows: Ctrl+C, Ctrl+Break and the console closing (also logoff and shutdown) come as console
// control events on a thread the system makes for the handler. The handler hands each one to
// the event loop as a queued call of onSignal. A closing console ends the process as soon as the
// handler returns, so for those the handler waits (within the system's few seconds) for the
// watch to go, that is for the program to have ended its run and saved what it holds.
#include "signalwatch.h"

#include <QMetaObject>

#include <mutex>

#include <windows.h>

namespace km {

namespace {

std::mutex g_mutex;
QObject* g_target = nullptr;                 // guarded by g_mutex: the live watch's receiver
std::function<void()>* g_onSignal = nullptr; // guarded by g_mutex
HANDLE g_gone = nullptr;                     // guarded by g_mutex: set when the live watch goes

BOOL WINAPI onConsoleEvent(DWORD type) {
    HANDLE gone = nullptr;
    {
        std::lock_guard lock(g_mutex);
        if (!g_target) return FALSE; // the system's default: end the process
        std::function<void()>* onSignal = g_onSignal;
        QMetaObject::invokeMethod(
            g_target, [onSignal] { (*onSignal)(); }, Qt::QueuedConnection);
        if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
            DuplicateHandle(GetCurrentProcess(), g_gone, GetCurrentProcess(), &gone, SYNCHRONIZE, FALSE, 0);
    }
    if (gone) {
        // The system allows about five seconds after a close before it ends the process.
        WaitForSingleObject(gone, 4500);
        CloseHandle(gone);
    }
    return TRUE;
}

} // namespace

struct SignalWatch::Impl {
    QObject receiver;
    std::function<void()> onSignal;
    HANDLE gone = nullptr;
};

SignalWatch::SignalWatch(std::function<void()> onSignal) {
    auto impl = std::make_unique<Impl>();
    impl->onSignal = std::move(onSignal);
    impl->gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!impl->gone) return;
    {
        std::lock_guard lock(g_mutex);
        if (g_target) {
            CloseHandle(impl->gone);
            return;
        }
        g_target = &impl->receiver;
        g_onSignal = &impl->onSignal;
        g_gone = impl->gone;
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    m_impl = std::move(impl);
}

SignalWatch::~SignalWatch() {
    if (!m_impl) return;
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    {
        std::lock_guard lock(g_mutex);
        g_target = nullptr;
        g_onSignal = nullptr;
        g_gone = nullptr;
    }
    SetEvent(m_impl->gone);
    CloseHandle(m_impl->gone);
}

bool SignalWatch::valid() const {
    return m_impl != nullptr;
}

} // namespace km
