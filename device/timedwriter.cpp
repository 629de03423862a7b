// SPDX-License-Identifier: GPL-3.0-or-later
#include "timedwriter.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace km {

struct TimedWriter::State {
    explicit State(std::shared_ptr<hid::Handle> h) : handle(std::move(h)) {}
    std::shared_ptr<hid::Handle> handle;
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by mutex:
    std::vector<uint8_t> report;
    bool queued = false; // report waits for the thread
    bool busy = false;   // the thread is inside the handle's write
    bool stop = false;
    uint64_t done = 0; // number of reports finished
    int result = 0;    // of the last finished report
};

TimedWriter::TimedWriter(std::shared_ptr<hid::Handle> handle)
    : m_state(std::make_shared<State>(std::move(handle))) {
    m_thread = std::thread(&TimedWriter::run, m_state);
}

TimedWriter::~TimedWriter() {
    bool busy;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stop = true;
        busy = m_state->busy;
    }
    m_state->cv.notify_all();
    // A held report may keep the system's write waiting for seconds; the thread owns
    // what it needs and ends by itself once that write returns.
    if (busy)
        m_thread.detach();
    else
        m_thread.join();
}

void TimedWriter::run(std::shared_ptr<State> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->cv.wait(lock, [&] { return s->queued || s->stop; });
        if (s->stop) return;
        std::vector<uint8_t> report = std::move(s->report);
        s->queued = false;
        s->busy = true;
        lock.unlock();
        const int n = s->handle->write(report.data(), report.size());
        lock.lock();
        s->busy = false;
        s->result = n;
        ++s->done;
        s->cv.notify_all();
    }
}

int TimedWriter::write(const uint8_t* buf, size_t len, int timeoutMs) {
    State& s = *m_state;
    std::unique_lock lock(s.mutex);
    // The device still holds an earlier report: it is taking nothing now.
    if (s.busy || s.queued) return kTimedOut;
    s.report.assign(buf, buf + len);
    s.queued = true;
    const uint64_t mine = s.done + 1;
    s.cv.notify_all();
    auto finished = [&] { return s.done >= mine; };
    s.handle->writeWaitBegins(timeoutMs);
    if (timeoutMs <= 0)
        s.cv.wait(lock, finished);
    else if (!s.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), finished))
        return kTimedOut;
    return s.result;
}

} // namespace km
