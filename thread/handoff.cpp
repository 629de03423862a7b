// SPDX-License-Identifier: GPL-3.0-or-later
#include "handoff.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace km {

namespace {

// Recovers the message by rethrowing: a std::exception gives its what() text, read in the local
// 8-bit encoding, and anything else gives a fixed phrase. Because catch (...) takes every other
// case, this never lets an exception out.
QString describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return QString::fromLocal8Bit(x.what());
    } catch (...) {
        return QStringLiteral("an unknown exception");
    }
}

} // namespace

// --- Handoff --------------------------------------------------------------------------

Handoff::Handoff(std::function<void()> wakeup) : m_uiThread(std::this_thread::get_id()) {
    if (wakeup) {
        m_wakeup = std::move(wakeup);
    } else {
        // The pump is made here, on the UI thread, so its notifier fires there and servePending()
        // meets its UI-thread assertion.
        m_pump = std::make_unique<ThreadPump>([this] { servePending(); });
        m_wakeup = [pump = m_pump.get()] { pump->post(); };
    }
}

Handoff::~Handoff() {
    Q_ASSERT(onUiThread());
    // Calls still queued belong to workers that are gone or blocked for good: nothing
    // may wait on them past this point.
    std::lock_guard lock(m_mutex);
    Q_ASSERT(m_queue.empty());
}

void Handoff::setErrorHandler(ErrorHandler handler) {
    Q_ASSERT(onUiThread());
    m_onError = std::move(handler);
}

void Handoff::reportError(const QString& where, const QString& what) {
    Q_ASSERT(onUiThread());
    if (m_onError) {
        m_onError(where, what);
        return;
    }
    std::fprintf(stderr, "km305: %s: %s\n", qPrintable(where), qPrintable(what));
}

void Handoff::wakeUi() {
    {
        std::lock_guard lock(m_mutex);
        // Wake-ups are merged: only the first caller since the last servePending() posts one.
        if (m_wakePosted) return;
        m_wakePosted = true;
    }
    // Called after the lock is released, so the caller's wake-up code never runs while the
    // hand-off lock is held.
    m_wakeup();
}

void Handoff::synchronize(const std::function<void()>& fn) {
    // Queueing from the UI thread would leave it waiting on itself. Here an exception from fn
    // reaches the caller instead of the error handler.
    if (onUiThread()) {
        fn();
        return;
    }
    // Shared, so the Call stays alive while servePending() holds it after popping it.
    auto call = std::make_shared<Call>();
    call->fn = fn;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(call);
    }
    // m_uiCv reaches a UI thread blocked in waitServing(); wakeUi() reaches one that is in its
    // event loop.
    m_uiCv.notify_all();
    wakeUi();
    std::unique_lock lock(m_mutex);
    // done is set under the same lock, so this wait cannot miss it.
    m_workerCv.wait(lock, [&] { return call->done; });
}

int Handoff::servePending() {
    Q_ASSERT(onUiThread());
    int ran = 0;
    std::unique_lock lock(m_mutex);
    // Cleared before draining, so a call queued after this point posts a new wake-up.
    m_wakePosted = false;
    while (!m_queue.empty()) {
        auto call = m_queue.front();
        m_queue.pop_front();
        // fn runs unlocked, so it may call synchronize(), notify() or pendingCount() and workers
        // can keep queueing.
        lock.unlock();
        std::exception_ptr thrown;
        try {
            call->fn();
        } catch (...) {
            thrown = std::current_exception();
        }
        lock.lock();
        // Set even when fn threw, so the worker is released. Every worker waits on the one
        // condition variable and checks only its own call.
        call->done = true;
        ++ran;
        m_workerCv.notify_all();
        if (thrown) {
            // Said outside the lock; the worker is already on its way.
            lock.unlock();
            reportError(QStringLiteral("hand-off"), describe(thrown));
            lock.lock();
        }
    }
    return ran;
}

void Handoff::waitServing(const std::function<bool()>& done) {
    Q_ASSERT(onUiThread());
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Queued calls are served before done() is checked: a worker blocked in synchronize()
        // could otherwise never finish.
        if (!m_queue.empty()) {
            lock.unlock();
            servePending();
            lock.lock();
            continue;
        }
        if (done()) return;
        m_uiCv.wait(lock);
    }
}

void Handoff::notify() {
    { std::lock_guard lock(m_mutex); }
    m_uiCv.notify_all();
}

void Handoff::markFinished(bool& flag) {
    {
        std::lock_guard lock(m_mutex);
        flag = true;
    }
    m_uiCv.notify_all();
}

size_t Handoff::pendingCount() {
    std::lock_guard lock(m_mutex);
    return m_queue.size();
}

// --- WorkerThread ---------------------------------------------------------------------

WorkerThread::~WorkerThread() {
    if (m_thread.joinable()) joinServing();
}

void WorkerThread::start(std::function<void()> body) {
    Q_ASSERT(m_handoff.onUiThread());
    // Assigning to a joinable std::thread calls std::terminate.
    if (m_thread.joinable()) joinServing();
    m_finished = false;
    m_thread = std::thread([this, body = std::move(body)] {
        nameThisThread(m_name);
        try {
            body();
        } catch (...) {
            const QString what = describe(std::current_exception());
            const QString where = QString::fromLatin1(m_name);
            // reportError() asserts the UI thread, so the report is routed through a hand-off.
            // Capturing by reference holds because synchronize() blocks until the call has run.
            m_handoff.synchronize([&] { m_handoff.reportError(where, what); });
        }
        // Marked after any report, so waitServing() returns only once the error has been reported.
        m_handoff.markFinished(m_finished);
    });
}

void WorkerThread::joinServing() {
    if (!m_thread.joinable()) return;
    Q_ASSERT(m_handoff.onUiThread());
    // A plain join would deadlock while the worker waits in synchronize().
    m_handoff.waitServing([this] { return m_finished; });
    m_thread.join();
}

} // namespace km
