// SPDX-License-Identifier: GPL-3.0-or-later
// Figures for the meter protocol, printed as tables:
//  1. bytes to decoded frames: a long stream of acknowledgement + display pairs fed to
//     the reply assembler in chunks of various sizes, against what the link can carry;
//  2. the transmit loop: hand-off round trips per second when every write is answered
//     at once, and how long an unanswered frame takes to be dropped.
// Usage: bench_protocol [pairs]
#include "commandmanager.h"
#include "displaypanel.h"
#include "handoff.h"
#include "replyassembler.h"

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace km;
using Clock = std::chrono::steady_clock;

namespace {

// A display that draws nothing: each flag call adds its value to sink and the two display texts
// are only stored, so the assembler's panel calls still do a little work.
class NullPanel : public IDisplayPanel {
public:
    QString main, sub;
    long sink = 0;
    void SetUSB(bool v) override { sink += v; }
    void SetBatt(int v) override { sink += v; }
    void SetHigh(bool v) override { sink += v; }
    void SetLow(bool v) override { sink += v; }
    void SetSetA(bool v) override { sink += v; }
    void SetPass(bool v) override { sink += v; }
    void SetBeepA(bool v) override { sink += v; }
    void SetFail(bool v) override { sink += v; }
    void SetComp(bool v) override { sink += v; }
    void SetM(bool v) override { sink += v; }
    void SetFTA(bool v) override { sink += v; }
    void SetStart(bool v) override { sink += v; }
    void SetHold(bool v) override { sink += v; }
    void SetBackLight(bool v) override { sink += v; }
    void SetOhm(bool v) override { sink += v; }
    void SetUnitA(TUnit v) override { sink += v; }
    void SetAuto(bool v) override { sink += v; }
    void SetLoadNo(bool v) override { sink += v; }
    void SetFull(bool v) override { sink += v; }
    void SetInd(bool v) override { sink += v; }
    void SetZero(bool v) override { sink += v; }
    void SetMainDisp(const QString& v) override { main = v; }
    void SetSubDisp(const QString& v) override { sub = v; }
    void ToggleLinkActivity() override { ++sink; }
};

// Each pair is 30 bytes: a fixed 7-byte acknowledgement frame, then a 23-byte display frame. Byte
// 2 of each frame equals its length (7 and 23). The display bytes 3..22 are random, and bytes
// 4..13 are then overwritten with ASCII digits. Seed 1 makes every run's stream the same.
std::vector<uint8_t> MakePairs(int pairs) {
    std::mt19937 rng(1);
    std::vector<uint8_t> s;
    s.reserve(size_t(pairs) * 30);
    for (int p = 0; p < pairs; ++p) {
        const uint8_t ack[7] = {0xAB, 0xCD, 0x07, 0xFF, 0x00, 0x01, 0x78};
        s.insert(s.end(), ack, ack + 7);
        uint8_t d[23] = {0xAB, 0xCD, 23};
        for (int b = 3; b < 23; ++b)
            d[b] = uint8_t(rng());
        for (int b = 4; b < 14; ++b)
            d[b] = uint8_t('0' + rng() % 10);
        s.insert(s.end(), d, d + 23);
    }
    return s;
}

struct Chunking {
    const char* name;
    // For example, lo 1 and hi 16 give rng() % 16 + 1, a size from 1 to 16.
    int lo, hi; // chunk sizes drawn uniformly from lo..hi bytes
};

void AssemblerTable(int pairs) {
    const std::vector<uint8_t> stream = MakePairs(pairs);
    // The link's ceiling: 10 bits per byte at 19200 baud, 30 bytes per poll.
    const double ceiling = 19200.0 / 10.0 / 30.0;
    std::printf("Reply assembler: %d ack + display pairs (%zu bytes), link ceiling %.0f pairs/s\n", pairs,
                stream.size(), ceiling);
    std::printf("%-26s %10s %12s %14s %14s\n", "chunks", "ms", "ns/pair", "pairs/s", "x ceiling");
    const Chunking chunkings[] = {{"1 byte", 1, 1},
                                  {"random 1..16 bytes", 1, 16},
                                  {"random 1..63 (HID report)", 1, 63},
                                  {"30 bytes (one pair)", 30, 30},
                                  {"random 64..4096 bytes", 64, 4096}};
    for (const auto& c : chunkings) {
        // The generator is re-seeded for each chunking, so its sizes repeat from run to run. The
        // last chunk is cut to what is left of the stream.
        std::mt19937 rng(2);
        std::vector<size_t> sizes;
        for (size_t at = 0; at < stream.size();) {
            const size_t n =
                std::min(stream.size() - at, size_t(c.lo + int(rng() % unsigned(c.hi - c.lo + 1))));
            sizes.push_back(n);
            at += n;
        }
        NullPanel panel;
        TReplyAssembler a(panel);
        long decoded = 0, acks = 0;
        a.OnReadingDecoded = [&] { ++decoded; };
        a.OnAcknowledge = [&] { ++acks; };
        const auto t0 = Clock::now();
        size_t at = 0;
        for (size_t n : sizes) {
            a.CP21101_ReceiveData(stream.data() + at, uint32_t(n));
            at += n;
        }
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        // A chunking whose decoded or acknowledged count differs from pairs is reported as lost
        // and gets no timing line.
        if (decoded != pairs || acks != pairs) {
            std::printf("%-26s LOST FRAMES: %ld decoded, %ld acks\n", c.name, decoded, acks);
            continue;
        }
        const double perSec = pairs / s;
        std::printf("%-26s %10.1f %12.0f %14.0f %14.0f\n", c.name, s * 1e3, s * 1e9 / pairs, perSec,
                    perSec / ceiling);
    }
}

void TransmitTable(int frames) {
    Handoff handoff;
    std::printf("\nTransmit loop (hand-offs served by this thread as the UI thread)\n");

    // Every write answered during the write: one hand-off round trip per frame.
    {
        long writes = 0;
        // cm is declared before it is built so the write callback can reach the manager. Calling
        // SetEvent inside the write answers the frame at once.
        std::unique_ptr<TCommandManager> cm;
        cm = std::make_unique<TCommandManager>(handoff, [&](const uint8_t*, int) {
            ++writes;
            cm->SetEvent();
        });
        // Every frame is queued before the clock starts, so only the loop from Start on is timed.
        for (int k = 0; k < frames; ++k)
            cm->TransCommand(cmdGetData);
        const auto t0 = Clock::now();
        cm->Start();
        // Waits, serving hand-offs on this thread as the heading says, until every queued frame
        // has been written.
        handoff.waitServing([&] { return writes >= frames; });
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("%-44s %8ld writes  %8.2f us/frame  %10.0f frames/s\n", "answered frames", writes,
                    s * 1e6 / frames, frames / s);
    }

    // One frame nobody answers, with the default resend time-out; the next frame's
    // write marks the moment the first was dropped.
    {
        std::vector<Clock::time_point> at;
        std::unique_ptr<TCommandManager> cm;
        cm = std::make_unique<TCommandManager>(handoff, [&](const uint8_t* b, int) {
            at.push_back(Clock::now());
            // Only the cmdLeft frame is answered, so the cmdGetData frame is written again until
            // it is dropped. The printout treats writes 0 to 2 as that frame and the fourth write
            // as the next frame's.
            if (b[4] == cmdLeft) cm->SetEvent();
        });
        cm->TransCommand(cmdGetData);
        cm->TransCommand(cmdLeft);
        cm->Start();
        handoff.waitServing([&] { return at.size() >= 4; });
        // Milliseconds from the first write to write i.
        auto ms = [&](int i) {
            return std::chrono::duration<double, std::milli>(at[size_t(i)] - at[0]).count();
        };
        std::printf("%-44s writes at 0, %.1f, %.1f ms; next frame at %.1f ms (limit 1000)\n",
                    "unanswered frame, time-out 250 ms", ms(1), ms(2), ms(3));
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // atoi returns 0 on a non-number, and the max clamps that to one pair.
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200000;
    AssemblerTable(pairs);
    TransmitTable(20000);
    return 0;
}
