// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Synchronous hand-off from worker threads to the UI thread.
//
// A worker calls synchronize(fn): fn is queued for the UI thread and the worker
// blocks until it has run. The UI thread runs queued calls from its event loop
// (its own pump wakes it) and, while it waits for a worker to end, from
// waitServing(). A plain BlockingQueuedConnection deadlocks in that second case.
//
// There is one per program, made by the composition root (main, or a test fixture) on
// the thread that will serve it, and passed to whatever starts workers. It must outlive
// every worker that uses it.

#include <QObject>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace km {

// Wakes the thread that made it from any thread: an eventfd watched by a socket notifier (on
// Windows an event watched by a QWinEventNotifier).
// Nothing of Qt crosses threads (a worker only writes to the descriptor); a posted QEvent
// would be made on one thread and freed on the other inside Qt, a hand-over that
// ThreadSanitizer cannot see in an uninstrumented Qt.
class ThreadPump : public QObject {
public:
    explicit ThreadPump(std::function<void()> onWake, QObject* parent = nullptr);
    ~ThreadPump() override;
    ThreadPump(const ThreadPump&) = delete;
    ThreadPump& operator=(const ThreadPump&) = delete;

    // Any thread. Wake-ups that come before the pump runs are merged into one.
    void post();

private:
    intptr_t m_fd;                 // the eventfd, or the Windows event's handle
    QObject* m_notifier = nullptr; // watches m_fd on the thread that made the pump
    std::function<void()> m_onWake;
};

class Handoff {
public:
    // The calling thread becomes the UI thread. Without a wake-up of its own, the hand-off
    // wakes that thread through a ThreadPump; a test may pass its own (it must end up
    // calling servePending() on the UI thread).
    explicit Handoff(std::function<void()> wakeup = {});
    ~Handoff();
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    bool onUiThread() const { return std::this_thread::get_id() == m_uiThread; }

    // Worker side: run fn on the UI thread and wait for it. On the UI thread fn runs at once.
    void synchronize(const std::function<void()>& fn);

    // UI side: run every call queued so far. Returns how many ran. A call that throws is
    // reported (see setErrorHandler) and counts as run; the worker goes on.
    int servePending();

    // UI side: block until done() is true, running hand-offs as they come.
    // done() is evaluated with the hand-off lock held; whoever changes what it
    // reads must call notify() afterwards (WorkerThread does this when it ends).
    void waitServing(const std::function<bool()>& done);

    // Any thread: wake a waitServing() so it re-evaluates its condition.
    void notify();

    // Number of calls queued and not yet run (for tests).
    size_t pendingCount();

    // Set flag under the hand-off lock and wake waitServing (a worker announcing its end).
    void markFinished(bool& flag);

    // Where an exception escaping a worker's job goes, on the UI thread: the worker's name
    // (or "hand-off" for a queued call) and what was thrown. Default: one line on stderr.
    using ErrorHandler = std::function<void(const QString& where, const QString& what)>;
    void setErrorHandler(ErrorHandler handler);
    void reportError(const QString& where, const QString& what); // UI thread

private:
    struct Call {
        std::function<void()> fn;
        bool done = false;
    };
    void wakeUi();

    std::mutex m_mutex;
    std::condition_variable m_uiCv;     // UI thread waits here in waitServing
    std::condition_variable m_workerCv; // workers wait here for their call to be run
    std::deque<std::shared_ptr<Call>> m_queue;
    const std::thread::id m_uiThread;
    std::function<void()> m_wakeup;
    std::unique_ptr<ThreadPump> m_pump; // only without a wake-up of the caller's
    ErrorHandler m_onError;             // UI thread only
    bool m_wakePosted = false;
};

// A std::thread, named for the process's thread list, whose end the UI thread can wait for
// while serving hand-offs. An exception escaping the body ends the thread and is reported
// through the hand-off instead of ending the program.
class WorkerThread {
public:
    WorkerThread(Handoff& handoff, const char* name) : m_handoff(handoff), m_name(name) {}
    ~WorkerThread(); // joins (serving hand-offs) if still running
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void start(std::function<void()> body);
    bool running() const { return m_thread.joinable(); }
    // UI thread: wait for the body to return, running hand-offs meanwhile, then join.
    void joinServing();

private:
    Handoff& m_handoff;
    const char* m_name; // at most 15 characters (the kernel's limit)
    std::thread m_thread;
    bool m_finished = false; // guarded by the hand-off lock (read inside waitServing)
};

// Names the calling thread (at most 15 characters are kept).
void nameThisThread(const char* name);

} // namespace km
