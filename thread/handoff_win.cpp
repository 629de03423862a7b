// SPDX-License-Identifier: GPL-3.0-or-later
// The thread pump and thread names on Windows: an auto-reset event (wake-ups before the pump
// runs merge into one) watched by a QWinEventNotifier on the pump's thread.
#include "handoff.h"

#include <QWinEventNotifier>

#include <cstdio>

#include <pthread.h>
#include <windows.h>

namespace km {

void nameThisThread(const char* name) {
    char shortName[16] = {};
    std::snprintf(shortName, sizeof shortName, "%s", name);
    // winpthreads keeps the name for pthread_getname_np; Windows's own name is what debuggers show.
    pthread_setname_np(pthread_self(), shortName);
    // Looked up: older Windows (and mingw's import library) lack it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set) return;
    set(GetCurrentThread(), QString::fromLatin1(shortName).toStdWString().c_str());
}

ThreadPump::ThreadPump(std::function<void()> onWake, QObject* parent)
    : QObject(parent), m_fd(reinterpret_cast<intptr_t>(CreateEventW(nullptr, FALSE, FALSE, nullptr))),
      m_onWake(std::move(onWake)) {
    if (!m_fd) qFatal("km305: CreateEvent: error %lu", GetLastError());
    auto* notifier = new QWinEventNotifier(reinterpret_cast<HANDLE>(m_fd), this);
    m_notifier = notifier;
    connect(notifier, &QWinEventNotifier::activated, this, [this] {
        if (m_onWake) m_onWake();
    });
}

ThreadPump::~ThreadPump() {
    delete m_notifier;
    CloseHandle(reinterpret_cast<HANDLE>(m_fd));
}

void ThreadPump::post() {
    SetEvent(reinterpret_cast<HANDLE>(m_fd));
}

} // namespace km
