// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Ctrl+C, SIGTERM, SIGHUP (the terminal went away) and SIGPIPE (the reader of stdout went away)
// reach the event loop as a call of onSignal, once per signal, while a watch lives. The previous
// handlers come back when it goes. One watch at a time: a second one is refused (valid() false).

#include <QObject>

#include <functional>
#include <memory>

namespace km {

class SignalWatch {
public:
    explicit SignalWatch(std::function<void()> onSignal);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    bool valid() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace km
