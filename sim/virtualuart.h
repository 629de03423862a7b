// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A serial line between a bridge chip (the host end) and the meter, with real wire
// time: each byte takes 10 bit times at the sender's speed, and bytes reach the other
// end only when their time has come. One worker thread delivers them, sleeping on a
// condition variable until the next byte is due.
//
// Bytes arriving at an end are handed to its receiver in packets: a packet ends when the
// line has been idle for that end's packet gap, or when it is full. Ends whose speed or
// framing differ see garbled bytes; optional noise flips bits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace km::sim {

class VirtualUart {
public:
    enum class End { Host = 0, Meter = 1 };
    using Receiver = std::function<void(const std::vector<uint8_t>& bytes)>;
    using Clock = std::chrono::steady_clock;

    explicit VirtualUart(uint32_t seed = 1);
    ~VirtualUart(); // stops the worker
    VirtualUart(const VirtualUart&) = delete;
    VirtualUart& operator=(const VirtualUart&) = delete;

    // Receivers run on the worker thread, with no lock of the line held.
    void setReceiver(End at, Receiver receiver);
    // Speed and framing (any code; both ends must agree) of one end's UART.
    void setLine(End end, uint32_t baud, int framing = 0);
    uint32_t baud(End end) const;
    // Packets delivered at this end end after this much idle line (0: as bytes come).
    void setPacketing(End at, std::chrono::microseconds gap, size_t maxPacket);
    // Probability per byte that one bit flips on the wire.
    void setNoise(double probability);

    // Queue bytes from one end to the other, after the line has been idle for gapBefore.
    void send(End from, const uint8_t* data, size_t len,
              std::chrono::microseconds gapBefore = std::chrono::microseconds(0));
    void send(End from, const std::vector<uint8_t>& data,
              std::chrono::microseconds gapBefore = std::chrono::microseconds(0)) {
        send(from, data.data(), data.size(), gapBefore);
    }
    // Drop what is on its way to this end (a FIFO purge).
    void purge(End towards);
    // Bytes delivered to this end so far.
    uint64_t delivered(End at) const;
    // Stop delivering; no receiver runs once this returns. Idempotent.
    void stop();

    static std::chrono::nanoseconds byteTime(uint32_t baud);

private:
    struct Pending {
        Clock::time_point due;
        uint8_t byte;
    };
    struct Lane { // bytes travelling towards one end
        Receiver receiver;
        std::deque<Pending> queue;
        Clock::time_point lineFreeAt{};
        std::vector<uint8_t> packet;
        Clock::time_point lastByteAt{};
        std::chrono::microseconds gap{0};
        size_t maxPacket = 4096;
        uint64_t delivered = 0;
    };
    struct LineSetting {
        uint32_t baud = 19200;
        int framing = 0;
    };

    void run();
    uint8_t onWire(uint8_t byte, bool garbled); // under m_mutex

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    Lane m_lanes[2];
    LineSetting m_lines[2];
    double m_noise = 0.0;
    std::mt19937 m_rng;
    bool m_stop = false;
    std::thread m_worker; // last: starts after everything above exists
};

} // namespace km::sim
