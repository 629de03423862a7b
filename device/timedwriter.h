// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Writes to a HID handle with a time-out. A bridge that does not take an OUT report
// keeps the system's write waiting for seconds; the report cannot be recalled once
// handed over, so the write runs on a thread of its own and the caller waits only as
// long as it is willing to. While a report is held, further writes fail at once.

#include "hidseam.h"

#include <cstdint>
#include <memory>
#include <thread>

namespace km {

class TimedWriter {
public:
    // The report was not taken within the time-out; it goes out if the device takes it later.
    static constexpr int kTimedOut = -2;
    // The longest the bridge layers let a write wait, whatever their write time-out: the
    // caller is often the UI thread, which must not miss a frame at 60 Hz, while a healthy
    // chip takes a report at its next USB interval (1 ms at full speed). A later report
    // still goes out; the transmit loop writes again by its own rule if it is not answered.
    static constexpr uint32_t kMaxWaitMs = 12;
    // The wait for a bridge library's write time-out: 0 (no time-out) and longer ones are cut to
    // kMaxWaitMs.
    static constexpr int waitFor(uint32_t timeoutMs) {
        return static_cast<int>(timeoutMs == 0 || timeoutMs > kMaxWaitMs ? kMaxWaitMs : timeoutMs);
    }

    explicit TimedWriter(std::shared_ptr<hid::Handle> handle);
    // Never waits for a report the device holds: the writing thread then finishes on its
    // own (keeping the handle alive) once the system gives the write up.
    ~TimedWriter();
    TimedWriter(const TimedWriter&) = delete;
    TimedWriter& operator=(const TimedWriter&) = delete;

    // Bytes written, -1 when the handle failed, kTimedOut when the report was not taken
    // within timeoutMs (timeoutMs <= 0: wait as long as the write takes). One caller at a time.
    int write(const uint8_t* buf, size_t len, int timeoutMs);

private:
    struct State;
    static void run(std::shared_ptr<State> s);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

} // namespace km
