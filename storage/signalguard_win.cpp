// SPDX-License-Identifier: GPL-3.0-or-later
// Windows: no file-size signal, and Ctrl+C, Ctrl+Break and a closing console come as console
// control events on a thread of their own. The handler is registered when the program starts,
// so it is the last one asked: a handler the program installs later (the logger's) takes the
// event first and ends the run in order; only an event nobody handles removes the held paths
// here and goes on to the system's default, the end of the process.
#include "signalguard.h"

#include <QString>

#include <mutex>
#include <string>

#include <windows.h>

namespace km {

namespace {

std::mutex g_mutex;
std::wstring g_paths[SignalGuard::kMaxPaths]; // guarded by g_mutex; empty: free
bool g_used[SignalGuard::kMaxPaths] = {};     // guarded by g_mutex

BOOL WINAPI onConsoleEvent(DWORD) {
    std::lock_guard lock(g_mutex);
    for (int i = 0; i < SignalGuard::kMaxPaths; ++i)
        if (g_used[i] && !g_paths[i].empty()) DeleteFileW(g_paths[i].c_str());
    return FALSE;
}

const bool g_registered = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;

} // namespace

SignalGuard::SignalGuard() = default;

SignalGuard::~SignalGuard() {
    forget();
}

// On Windows path is UTF-8 (names are Unicode there, not bytes).
bool SignalGuard::removeOnSignal(const QByteArray& path) {
    if (!g_registered || path.size() >= 32767) return false;
    std::wstring wide = QString::fromUtf8(path).toStdWString();
    std::lock_guard lock(g_mutex);
    if (m_slot < 0)
        for (int i = 0; i < kMaxPaths && m_slot < 0; ++i)
            if (!g_used[i]) {
                g_used[i] = true;
                m_slot = i;
            }
    if (m_slot < 0) return false;
    g_paths[m_slot] = std::move(wide);
    return true;
}

void SignalGuard::forget() {
    if (m_slot < 0) return;
    std::lock_guard lock(g_mutex);
    g_paths[m_slot].clear();
    g_used[m_slot] = false;
    m_slot = -1;
}

} // namespace km
