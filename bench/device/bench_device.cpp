// SPDX-License-Identifier: GPL-3.0-or-later
// Figures for the device layer over the simulated seam, printed as a table:
//  1. the read loop while every read fails at once (device pulled, event not yet handled):
//     tries per second, bounded by the idle pause instead of spinning a core;
//  2. chunks handed from the read thread to the UI thread per second, and the mean
//     round trip from the device sending a report to OnReadyRead running;
//  3. a listing (discovery + filter) with 1, 10 and 100 interfaces present;
//  4. the report-descriptor parser on a CP2110-sized descriptor.
// Usage: bench_device [chunks]
#include "device.h"
#include "handoff.h"
#include "simbackend.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

using namespace km;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the meter behind a simulated interface: writes and feature sends succeed, feature
// reads fail, and send pushes an input report to whatever sink is attached.
class Source : public hid::VirtualDeviceHandler {
public:
    void attach(hid::InputSink s) override {
        // attach, detach and send all take m, so the sink is never read while it is being
        // replaced.
        std::lock_guard lock(m);
        sink = std::move(s);
    }
    void detach() override {
        std::lock_guard lock(m);
        sink = nullptr;
    }
    bool onWrite(const uint8_t*, size_t) override { return true; }
    int onGetFeature(uint8_t*, size_t) override { return -1; }
    bool onSendFeature(const uint8_t*, size_t) override { return true; }
    // The sink is fetched under the lock and called after m is released, so the report handler
    // never runs with m held.
    void send(const std::vector<uint8_t>& r) {
        hid::InputSink s;
        {
            std::lock_guard lock(m);
            s = sink;
        }
        if (s) s(r);
    }

private:
    std::mutex m;
    hid::InputSink sink;
};

class BenchDevice : public TDevice {
public:
    // These vendor and product ids are the ones info gives to even-numbered interfaces.
    explicit BenchDevice(Handoff& handoff) : TDevice(handoff, 0x1A86, 0xE429) { Init(); }
    ~BenchDevice() override { Close(); }
    bool Init() override { return true; }
    bool OpenBridge(const THIDDeviceInfo& dev) override {
        handle = hid::backend().open(dev.DevicePath);
        return handle != nullptr;
    }
    void CloseBridge() override { handle.reset(); }
    bool Write(const uint8_t*, int32_t) override { return false; }
    bool SetConfig(uint32_t, uint32_t, uint32_t) override { return false; }
    std::atomic<long> tries{0};

protected:
    // Every try is counted, successful or not, so the first figure sees how often the read loop
    // retries; a failed or empty read leaves Len at 0.
    bool ReadData() override {
        if (!FActived) return false;
        ++tries;
        const int n = handle->read(FReadBuff.Data, 64, 100);
        FReadBuff.Len = n > 0 ? uint32_t(n) : 0;
        return n > 0;
    }

private:
    std::unique_ptr<hid::Handle> handle;
};

// Odd and even i alternate between two id pairs, so only the even interfaces carry BenchDevice's
// ids.
hid::InterfaceInfo info(int i) {
    hid::InterfaceInfo x;
    x.path = QStringLiteral("/dev/hidraw%1").arg(i);
    x.vendorId = i % 2 ? 0x10C4 : 0x1A86;
    x.productId = i % 2 ? 0xEA80 : 0xE429;
    x.properties[QStringLiteral("HID_ID")] =
        i % 2 ? QStringLiteral("0003:000010C4:0000EA80") : QStringLiteral("0003:00001A86:0000E429");
    x.reportDescriptor = {0x06, 0xA0, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x09,
                          0x01, 0x81, 0x02, 0x09, 0x02, 0x91, 0x02, 0x09, 0x03, 0xB1, 0x02, 0xC0};
    return x;
}

// Runs the event loop until done holds, returning at least every 50 ms so a condition that changes
// without an event is still seen.
void runUntil(const std::function<bool()>& done) {
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Chunk count from the command line, at least 1; 20000 when none is given.
    const int chunks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    Handoff handoff;
    hid::SimulatedBackend sim;
    // Every open and listing below goes to the simulator until the backend is cleared at the end.
    hid::setBackend(&sim);

    std::printf("%-58s %14s\n", "figure", "value");

    // 1. Failing reads: pull the device with the monitor off so the device stays open.
    {
        auto src = std::make_shared<Source>();
        sim.plug(info(0), src);
        BenchDevice dev(handoff);
        dev.Open(dev.GetDevices().at(0));
        sim.stopMonitor();
        sim.unplug(QStringLiteral("/dev/hidraw0"));
        // Tries made before the timing window are excluded, and the rate uses the measured elapsed
        // time rather than a nominal second.
        const long before = dev.tries.load();
        QElapsedTimer t;
        t.start();
        runUntil([&] { return t.elapsed() >= 1000; });
        const double perSec = double(dev.tries.load() - before) * 1000.0 / double(t.elapsed());
        std::printf("%-58s %14.0f\n", "read tries/s while every read fails at once", perSec);
        dev.Close();
        // The monitor is restarted so the later sections see plug and unplug events again.
        sim.startMonitor();
    }

    // 2. Chunk delivery through the hand-off.
    {
        auto src = std::make_shared<Source>();
        sim.plug(info(1), src);
        BenchDevice dev(handoff);
        // The device is opened from its path alone, with no listing first.
        hid::InterfaceInfo i1 = info(1);
        THIDDeviceInfo rec;
        rec.DevicePath = i1.path;
        long got = 0;
        double latencySum = 0;
        Clock::time_point sentAt;
        std::mutex sentMutex;
        // The handler and the sending loop share sentAt, got and latencySum, all guarded by
        // sentMutex.
        dev.SetOnReadyRead([&](const uint8_t*, int32_t) {
            std::lock_guard lock(sentMutex);
            latencySum += std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count();
            ++got;
        });
        dev.Open(rec);
        const auto t0 = Clock::now();
        // Only one chunk is in flight at a time: the loop waits until the handler has counted it,
        // so each latency is one full round trip.
        for (int n = 0; n < chunks; ++n) {
            {
                std::lock_guard lock(sentMutex);
                sentAt = Clock::now();
            }
            src->send({0x07, 0xAB, 0xCD, 0x07, 0xFF, 0x00, 0x01, 0x02});
            runUntil([&] {
                std::lock_guard lock(sentMutex);
                return got > n;
            });
        }
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("%-58s %14.0f\n", "chunks delivered to OnReadyRead per second (one at a time)",
                    chunks / secs);
        // got equals chunks here, since the loop moves on only after each delivery.
        std::printf("%-58s %14.1f\n", "mean report-to-handler round trip, us", latencySum / double(got));
        dev.Close();
        sim.unplug(i1.path);
    }

    // 3. Listings.
    for (int present : {1, 10, 100}) {
        // Paths from 100 up stay clear of the interfaces used above, and all are unplugged again
        // after each count.
        for (int i = 0; i < present; ++i)
            sim.plug(info(100 + i), std::make_shared<Source>());
        BenchDevice dev(handoff);
        const int reps = 200;
        size_t listed = 0;
        const auto t0 = Clock::now();
        for (int r = 0; r < reps; ++r)
            listed += dev.GetDevices().size();
        // Mean microseconds per listing over the repetitions; listed / reps is the number each
        // listing returned.
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / reps;
        char label[80];
        std::snprintf(label, sizeof label, "listing with %d interfaces present, us (%zu matched)", present,
                      listed / reps);
        std::printf("%-58s %14.1f\n", label, us);
        for (int i = 0; i < present; ++i)
            sim.unplug(QStringLiteral("/dev/hidraw%1").arg(100 + i));
    }

    // 4. Descriptor parser.
    {
        std::vector<uint8_t> d = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08};
        // One 12-byte group is appended for n = 1 to 63, giving 9 + 63 * 12 + 1 = 766 bytes.
        for (uint8_t n = 1; n <= 63; ++n)
            d.insert(d.end(), {0x85, n, 0x95, n, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x91, 0x02});
        d.push_back(0xC0);
        const int reps = 100000;
        long sum = 0;
        const auto t0 = Clock::now();
        for (int r = 0; r < reps; ++r)
            sum += hid::featureReportByteLength(d) + hid::inputReportByteLength(d);
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        // Each repetition parses the descriptor twice, hence the factor 2.
        std::printf("%-58s %14.1f\n", "descriptor parser, MB/s (CP2110-sized, 2 passes)",
                    2.0 * double(d.size()) * reps / secs / 1e6);
        // Reading sum keeps the parser calls from being optimized away; the branch itself prints
        // nothing useful.
        if (sum == 42) std::printf("\n");
    }
    // The simulated backend is cleared before sim goes out of scope.
    hid::setBackend(nullptr);
    return 0;
}
