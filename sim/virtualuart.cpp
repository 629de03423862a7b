// SPDX-License-Identifier: GPL-3.0-or-later
#include "virtualuart.h"

#include "handoff.h"

#include <algorithm>

namespace km::sim {

namespace {
// Models a serial line in wire time. send stamps each byte with the moment its last bit reaches
// the far end and queues it on the lane towards that end. The worker in run releases due bytes,
// groups them into packets by idle gap or size, and hands the packets to receivers with the lock
// dropped. All state sits under m_mutex, and the condition variable wakes the worker on new bytes,
// new packet settings or stop.
constexpr int kBitsPerByte = 10; // start, 8 data, stop
int idx(VirtualUart::End e) {
    return static_cast<int>(e);
}
VirtualUart::End other(VirtualUart::End e) {
    return e == VirtualUart::End::Host ? VirtualUart::End::Meter : VirtualUart::End::Host;
}
} // namespace

// The worker is the last member, so it starts only after the mutex, lanes and generator are built.
VirtualUart::VirtualUart(uint32_t seed) : m_rng(seed), m_worker([this] { run(); }) {}

VirtualUart::~VirtualUart() {
    stop();
}

void VirtualUart::stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    // A receiver may call stop on the worker thread itself, and a thread cannot join itself, so
    // the join is skipped there.
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) m_worker.join();
}

std::chrono::nanoseconds VirtualUart::byteTime(uint32_t baud) {
    // At 19200 baud a byte takes 10 * 1e9 / 19200 = 520833 ns. A baud of 0 counts as 1 to avoid
    // dividing by zero.
    return std::chrono::nanoseconds(int64_t(kBitsPerByte) * 1000000000LL / std::max<uint32_t>(baud, 1));
}

void VirtualUart::setReceiver(End at, Receiver receiver) {
    std::lock_guard lock(m_mutex);
    m_lanes[idx(at)].receiver = std::move(receiver);
}

void VirtualUart::setLine(End end, uint32_t baud, int framing) {
    std::lock_guard lock(m_mutex);
    m_lines[idx(end)] = {baud, framing};
}

uint32_t VirtualUart::baud(End end) const {
    std::lock_guard lock(m_mutex);
    return m_lines[idx(end)].baud;
}

void VirtualUart::setPacketing(End at, std::chrono::microseconds gap, size_t maxPacket) {
    std::lock_guard lock(m_mutex);
    m_lanes[idx(at)].gap = gap;
    // At least 1, so the size check in run always ends a packet. The notify makes the worker
    // recompute its wake time under the new gap.
    m_lanes[idx(at)].maxPacket = std::max<size_t>(maxPacket, 1);
    m_cv.notify_all();
}

void VirtualUart::setNoise(double probability) {
    std::lock_guard lock(m_mutex);
    m_noise = std::clamp(probability, 0.0, 1.0);
}

void VirtualUart::send(End from, const uint8_t* data, size_t len, std::chrono::microseconds gapBefore) {
    if (len == 0) return;
    {
        std::lock_guard lock(m_mutex);
        if (m_stop) return;
        Lane& lane = m_lanes[idx(other(from))];
        // Wire time follows the sender's speed; a receiver set to another speed sees garbled bytes
        // instead of different timing.
        const auto bt = byteTime(m_lines[idx(from)].baud);
        // Bytes start after gapBefore, counted from now or from when the line frees, whichever is
        // later. If the line is busy until now+2 ms and gapBefore is 1 ms, the first byte starts
        // at now+3 ms and is due one byte time later.
        auto t = std::max(Clock::now() + gapBefore, lane.lineFreeAt + gapBefore);
        for (size_t i = 0; i < len; ++i) {
            t += bt;
            lane.queue.push_back({t, data[i]});
        }
        lane.lineFreeAt = t;
    }
    m_cv.notify_all();
}

void VirtualUart::purge(End towards) {
    std::lock_guard lock(m_mutex);
    Lane& lane = m_lanes[idx(towards)];
    lane.queue.clear();
    // The packet being assembled is dropped too, although its bytes are already counted in
    // delivered.
    lane.packet.clear();
}

uint64_t VirtualUart::delivered(End at) const {
    std::lock_guard lock(m_mutex);
    return m_lanes[idx(at)].delivered;
}

uint8_t VirtualUart::onWire(uint8_t byte, bool garbled) {
    if (garbled) {
        // A receiver sampling at the wrong speed or framing reads some other byte.
        byte = uint8_t((byte * 37u + 0x5Bu) ^ (m_rng() & 0x3Cu));
    }
    // Noise flips one random bit, drawn from the same seeded generator, so a given seed repeats
    // the same damage.
    if (m_noise > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(m_rng) < m_noise)
        byte ^= uint8_t(1u << (m_rng() % 8));
    return byte;
}

void VirtualUart::run() {
    nameThisThread("virtual line");
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        const auto now = Clock::now();
        std::vector<std::pair<Receiver, std::vector<uint8_t>>> out;
        for (Lane& lane : m_lanes) {
            // Both directions are garbled as soon as the two ends differ in speed or framing.
            const bool garbled =
                m_lines[0].baud != m_lines[1].baud || m_lines[0].framing != m_lines[1].framing;
            while (!lane.queue.empty() && lane.queue.front().due <= now) {
                // Decide by the bytes' own times, so a late wake-up does not merge packets.
                if (!lane.packet.empty() && lane.gap.count() > 0 &&
                    lane.queue.front().due >= lane.lastByteAt + lane.gap) {
                    out.emplace_back(lane.receiver, std::move(lane.packet));
                    lane.packet.clear();
                }
                lane.packet.push_back(onWire(lane.queue.front().byte, garbled));
                lane.lastByteAt = lane.queue.front().due;
                lane.queue.pop_front();
                ++lane.delivered;
                if (lane.packet.size() >= lane.maxPacket) {
                    out.emplace_back(lane.receiver, std::move(lane.packet));
                    lane.packet.clear();
                }
            }
            // A trailing packet leaves once the gap has passed since its last byte. With a gap of
            // 0, each pass hands out everything that has come due.
            if (!lane.packet.empty() && now >= lane.lastByteAt + lane.gap) {
                out.emplace_back(lane.receiver, std::move(lane.packet));
                lane.packet.clear();
            }
        }
        if (!out.empty()) {
            // Receivers run without the lock, so they may call send or purge. The loop then starts
            // over, because state may have changed meanwhile.
            lock.unlock();
            for (auto& [receiver, bytes] : out)
                if (receiver) receiver(bytes);
            lock.lock();
            continue;
        }
        // Sleep until the next byte is due or a packet's idle gap has passed.
        Clock::time_point wake = Clock::time_point::max();
        for (const Lane& lane : m_lanes) {
            if (!lane.queue.empty()) wake = std::min(wake, lane.queue.front().due);
            if (!lane.packet.empty()) wake = std::min(wake, lane.lastByteAt + lane.gap);
        }
        // When nothing is pending, the worker waits with no timeout until send, setPacketing or
        // stop notifies it.
        if (wake == Clock::time_point::max())
            m_cv.wait(lock);
        else
            m_cv.wait_until(lock, wake);
    }
}

} // namespace km::sim
