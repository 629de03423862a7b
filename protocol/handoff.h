#pragma once
// Synchronous hand-off from worker threads to the UI thread.
//
// A worker calls synchronize(fn): fn is queued for the UI thread and the worker
// blocks until it has run. The UI thread runs queued calls from its event loop
// (a posted event wakes it) and, while it waits for a worker to end, from
// waitServing(). A plain BlockingQueuedConnection deadlocks in that second case.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace km {

class Handoff {
public:
    // The process-wide instance. Its UI thread is the thread that first asked for it,
    // or the one given to bindToCurrentThread().
    static Handoff& instance();

    // Make the calling thread the UI thread (tests with their own pump, app start-up).
    void bindToCurrentThread();
    bool onUiThread() const;

    // Worker side: run fn on the UI thread and wait for it. On the UI thread fn runs at once.
    void synchronize(const std::function<void()>& fn);

    // UI side: run every call queued so far. Returns how many ran.
    int servePending();

    // UI side: block until done() is true, running hand-offs as they come.
    // done() is evaluated with the hand-off lock held; whoever changes what it
    // reads must call notify() afterwards (WorkerThread does this when it ends).
    void waitServing(const std::function<bool()>& done);

    // Wake a waitServing() so it re-evaluates its condition.
    void notify();

    // Replaces the way the UI thread is woken for new work (default: a posted Qt event).
    void setWakeup(std::function<void()> wakeup);

    // Number of calls queued and not yet run (for tests).
    size_t pendingCount();

    // Set flag under the hand-off lock and wake waitServing (a worker announcing its end).
    void markFinished(bool& flag);

private:
    Handoff();
    struct Call {
        std::function<void()> fn;
        bool done = false;
    };
    void wakeUi();

    std::mutex m_mutex;
    std::condition_variable m_uiCv;     // UI thread waits here in waitServing
    std::condition_variable m_workerCv; // workers wait here for their call to be run
    std::deque<std::shared_ptr<Call>> m_queue;
    std::thread::id m_uiThread;
    std::function<void()> m_wakeup;
    bool m_wakePosted = false;
};

// A std::thread whose end the UI thread can wait for while serving hand-offs.
class WorkerThread {
public:
    WorkerThread() = default;
    ~WorkerThread(); // joins (serving hand-offs) if still running
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    void start(std::function<void()> body);
    bool running() const { return m_thread.joinable(); }
    // Wait for the body to return, running hand-offs meanwhile, then join.
    void joinServing();

private:
    std::thread m_thread;
    bool m_finished = false; // guarded by the hand-off lock (read inside waitServing)
};

} // namespace km
