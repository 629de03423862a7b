#include "handoff.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace km {

namespace {

// Lives on the UI thread; a posted event makes it serve queued hand-offs.
class HandoffPump : public QObject {
public:
    static constexpr QEvent::Type kType = static_cast<QEvent::Type>(QEvent::User + 731);
    bool event(QEvent* e) override {
        if (e->type() == kType) {
            Handoff::instance().servePending();
            return true;
        }
        return QObject::event(e);
    }
};

HandoffPump* pump() {
    // Created on first use from the UI thread's wakeup; moved to the app thread.
    static HandoffPump* p = [] {
        auto* obj = new HandoffPump;
        if (auto* app = QCoreApplication::instance())
            obj->moveToThread(app->thread());
        return obj;
    }();
    return p;
}

} // namespace

Handoff& Handoff::instance() {
    static Handoff h;
    return h;
}

Handoff::Handoff() : m_uiThread(std::this_thread::get_id()) {
    m_wakeup = [] {
        if (QCoreApplication::instance())
            QCoreApplication::postEvent(pump(), new QEvent(HandoffPump::kType));
    };
}

void Handoff::bindToCurrentThread() {
    std::lock_guard lock(m_mutex);
    m_uiThread = std::this_thread::get_id();
}

bool Handoff::onUiThread() const { return std::this_thread::get_id() == m_uiThread; }

void Handoff::setWakeup(std::function<void()> wakeup) {
    std::lock_guard lock(m_mutex);
    m_wakeup = std::move(wakeup);
}

void Handoff::wakeUi() {
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        if (m_wakePosted)
            return;
        m_wakePosted = true;
        wake = m_wakeup;
    }
    if (wake)
        wake();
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
        if (done())
            return;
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
    if (m_thread.joinable())
        joinServing();
}

void WorkerThread::start(std::function<void()> body) {
    if (m_thread.joinable())
        joinServing();
    m_finished = false;
    m_thread = std::thread([this, body = std::move(body)] {
        body();
        Handoff::instance().markFinished(m_finished);
    });
}

void WorkerThread::joinServing() {
    if (!m_thread.joinable())
        return;
    Handoff::instance().waitServing([this] { return m_finished; });
    m_thread.join();
}

} // namespace km
