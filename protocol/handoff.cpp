#include "handoff.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>

#include <atomic>
#include <sys/eventfd.h>
#include <unistd.h>

namespace km {

namespace {

// Lives on the UI thread and wakes it through an eventfd watched by a socket notifier.
// Nothing of Qt crosses threads: a worker only writes to the descriptor. (A posted
// QEvent would be made on the worker and freed on the UI thread inside Qt, a hand-over
// that ThreadSanitizer cannot see in an uninstrumented Qt.)
class HandoffPump : public QObject {
public:
    HandoffPump() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (m_fd < 0) return;
        auto* notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            uint64_t n = 0;
            (void)!::read(m_fd, &n, sizeof n);
            Handoff::instance().servePending();
        });
    }
    bool usable() const { return m_fd >= 0; }
    // Any thread.
    void post() {
        const uint64_t one = 1;
        (void)!::write(m_fd, &one, sizeof one);
    }

private:
    int m_fd;
};

// Created on the UI thread once an application object exists; kept for the process's
// life (workers may still wake it while the program ends).
std::atomic<HandoffPump*> g_pump{nullptr};

void ensurePump() {
    auto* app = QCoreApplication::instance();
    if (g_pump.load() || !app || app->thread() != QThread::currentThread()) return;
    auto* pump = new HandoffPump;
    if (!pump->usable()) {
        delete pump;
        return;
    }
    g_pump.store(pump);
}

} // namespace

Handoff& Handoff::instance() {
    static Handoff h;
    ensurePump(); // a no-op once made, or off the UI thread
    return h;
}

Handoff::Handoff() : m_uiThread(std::this_thread::get_id()) {
    m_wakeup = [] {
        if (HandoffPump* pump = g_pump.load()) pump->post();
    };
}

void Handoff::bindToCurrentThread() {
    ensurePump();
    std::lock_guard lock(m_mutex);
    m_uiThread = std::this_thread::get_id();
}

bool Handoff::onUiThread() const {
    return std::this_thread::get_id() == m_uiThread;
}

void Handoff::setWakeup(std::function<void()> wakeup) {
    std::lock_guard lock(m_mutex);
    m_wakeup = std::move(wakeup);
}

void Handoff::wakeUi() {
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        if (m_wakePosted) return;
        m_wakePosted = true;
        wake = m_wakeup;
    }
    if (wake) wake();
}

void Handoff::synchronize(const std::function<void()>& fn) {
    if (onUiThread()) {
        fn();
        return;
    }
    auto call = std::make_shared<Call>();
    call->fn = fn;
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(call);
    }
    m_uiCv.notify_all();
    wakeUi();
    std::unique_lock lock(m_mutex);
    m_workerCv.wait(lock, [&] { return call->done; });
}

int Handoff::servePending() {
    ensurePump();
    int ran = 0;
    std::unique_lock lock(m_mutex);
    m_wakePosted = false;
    while (!m_queue.empty()) {
        auto call = m_queue.front();
        m_queue.pop_front();
        lock.unlock();
        try {
            call->fn();
        } catch (...) {
            // A worker's call must never take the UI loop down; the caller's own
            // code catches what it cares about.
        }
        lock.lock();
        call->done = true;
        ++ran;
        m_workerCv.notify_all();
    }
    return ran;
}

void Handoff::waitServing(const std::function<bool()>& done) {
    std::unique_lock lock(m_mutex);
    for (;;) {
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

WorkerThread::~WorkerThread() {
    if (m_thread.joinable()) joinServing();
}

void WorkerThread::start(std::function<void()> body) {
    if (m_thread.joinable()) joinServing();
    m_finished = false;
    m_thread = std::thread([this, body = std::move(body)] {
        body();
        Handoff::instance().markFinished(m_finished);
    });
}

void WorkerThread::joinServing() {
    if (!m_thread.joinable()) return;
    Handoff::instance().waitServing([this] { return m_finished; });
    m_thread.join();
}

} // namespace km
