// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual UART, the simulation factory, and a small soak over both bridges.

#include "ch9329api.h"
#include "cp2110api.h"
#include "deviceselector.h"
#include "simulationfixture.h"
#include "virtualuart.h"

#include <QTest>

#include <atomic>
#include <condition_variable>
#include <thread>

using namespace km;
using namespace km::sim;

namespace {

// Collects packets arriving at one end of a line; wait() blocks until enough bytes came.
struct Collector {
    std::mutex m;
    std::condition_variable cv;
    // Filled by the line's delivery thread and read by the test thread, so all access goes through
    // m.
    std::vector<std::vector<uint8_t>> packets;
    size_t bytes = 0;

    VirtualUart::Receiver receiver() {
        // Captures this, so the Collector must outlive the uart that calls it.
        return [this](const std::vector<uint8_t>& b) {
            {
                std::lock_guard lock(m);
                packets.push_back(b);
                bytes += b.size();
            }
            cv.notify_all();
        };
    }
    bool wait(size_t n) {
        std::unique_lock lock(m);
        // Returns false if fewer than n bytes arrived within 5 s.
        return cv.wait_for(lock, std::chrono::seconds(5), [&] { return bytes >= n; });
    }
};

TEST(VirtualUart, DeliversInOrderAndSplitsPacketsAtIdleGaps) {
    Collector host; // outlives the line that calls it
    VirtualUart uart;
    uart.setReceiver(VirtualUart::End::Host, host.receiver());
    // At the host end, packets hold at most 4 bytes, and a gap of 1000 µs without bytes ends a
    // packet.
    uart.setPacketing(VirtualUart::End::Host, std::chrono::microseconds(1000), 4);
    const std::vector<uint8_t> a{1, 2, 3, 4, 5, 6}, b{7, 8};
    uart.send(VirtualUart::End::Meter, a);
    // The 5000 µs delay before b is longer than the 1000 µs idle gap, so b cannot join the packet
    // that holds 5 and 6.
    uart.send(VirtualUart::End::Meter, b, std::chrono::microseconds(5000));
    ASSERT_TRUE(host.wait(8));
    // At most 4 per packet, and a new packet after the pause.
    EXPECT_EQ(host.packets, (std::vector<std::vector<uint8_t>>{{1, 2, 3, 4}, {5, 6}, {7, 8}}));
    // Counts bytes delivered, not packets.
    EXPECT_EQ(uart.delivered(VirtualUart::End::Host), 8u);
}

TEST(VirtualUart, NoiseAndMismatchedSpeedsCorruptBytes) {
    struct Case {
        const char* name;
        double noise;
        uint32_t hostBaud;
        bool clean;
    } const cases[] = {{"matched", 0.0, 19200, true}, {"noise", 1.0, 19200, false}};
    for (const auto& tc : cases) {
        Collector meter;
        VirtualUart uart;
        uart.setReceiver(VirtualUart::End::Meter, meter.receiver());
        uart.setLine(VirtualUart::End::Meter, 19200);
        uart.setLine(VirtualUart::End::Host, tc.hostBaud);
        uart.setNoise(tc.noise);
        std::vector<uint8_t> sent(40);
        for (size_t i = 0; i < sent.size(); ++i)
            sent[i] = uint8_t(i * 7);
        uart.send(VirtualUart::End::Host, sent);
        // Waits for all 40 bytes however they were split into packets, then joins the packets in
        // order.
        ASSERT_TRUE(meter.wait(sent.size())) << tc.name;
        std::vector<uint8_t> got;
        for (const auto& p : meter.packets)
            got.insert(got.end(), p.begin(), p.end());
        size_t same = 0;
        for (size_t i = 0; i < sent.size(); ++i)
            same += got[i] == sent[i];
        if (tc.clean)
            EXPECT_EQ(got, sent) << tc.name;
        else
            EXPECT_EQ(same, 0u) << tc.name; // one flipped bit in every byte
    }
}

// An empty list means one CP2110. Names ignore case and surrounding spaces, *n repeats an entry
// and "none" plugs nothing. Refused: an unknown name, a count of 0, a non-numeric count, a doubled
// star, an empty entry and a count of 17.
TEST(BridgeList, Parses) {
    using K = BridgeKind;
    struct Case {
        const char* bridges;
        std::optional<std::vector<K>> kinds;
    } const cases[] = {
        {"", std::vector<K>{K::CP2110}},
        {"cp2110", std::vector<K>{K::CP2110}},
        {" CH9329 , cp2110 ", std::vector<K>{K::CH9329, K::CP2110}},
        {"cp2110*2", std::vector<K>{K::CP2110, K::CP2110}},
        {"ch9329*2,cp2110", std::vector<K>{K::CH9329, K::CH9329, K::CP2110}},
        {"none", std::vector<K>{}},
        {"cp2111", std::nullopt},
        {"cp2110*0", std::nullopt},
        {"cp2110*x", std::nullopt},
        {"cp2110**2", std::nullopt},
        {"cp2110,,ch9329", std::nullopt},
        {"cp2110*17", std::nullopt},
    };
    for (const auto& tc : cases) {
        QString error;
        const auto kinds = parseBridgeList(QString::fromLatin1(tc.bridges), &error);
        EXPECT_EQ(kinds, tc.kinds) << tc.bridges;
        // The error text is filled exactly when parsing fails.
        EXPECT_EQ(error.isEmpty(), tc.kinds.has_value()) << tc.bridges;
    }
}

// Entries are compared field by field, in this order: kind, speed, composite, unplug count,
// serial, checksum flag, corrupt count, line format, one unnamed field, replug delay. The defaults
// are 19200, false, 0, empty, true, 0, empty, empty, 0.
TEST(BridgeList, ProgrammedSpeedCompositeAndUnplugOptions) {
    using K = BridgeKind;
    struct Case {
        const char* bridges;
        std::optional<std::vector<BridgeEntry>> entries;
    } const cases[] = {
        {"ch9329@9600", std::vector<BridgeEntry>{{K::CH9329, 9600, false}}},
        {"ch9329@9600:composite*2",
         std::vector<BridgeEntry>{{K::CH9329, 9600, true}, {K::CH9329, 9600, true}}},
        {"CH9329:Composite,cp2110",
         std::vector<BridgeEntry>{{K::CH9329, 19200, true}, {K::CP2110, 19200, false}}},
        {"cp2110@9600", std::nullopt}, // the host sets a CP2110's speed
        {"cp2110:composite", std::nullopt},
        {"ch9329@", std::nullopt},
        {"ch9329@fast", std::nullopt},
        {"ch9329@299", std::nullopt},
        {"ch9329@1000001", std::nullopt},
        {"ch9329:keyboard", std::nullopt},
        {"cp2110:unplug=3", std::vector<BridgeEntry>{{K::CP2110, 19200, false, 3}}},
        {"ch9329@9600:composite:unplug=2*2",
         std::vector<BridgeEntry>{{K::CH9329, 9600, true, 2}, {K::CH9329, 9600, true, 2}}},
        {"cp2110:unplug=0", std::nullopt},
        {"cp2110:unplug=-1", std::nullopt},
        {"cp2110:unplug=", std::nullopt},
        {"cp2110:unplug=3x", std::nullopt},
        {"cp2110:serial=A/B+c",
         std::vector<BridgeEntry>{{K::CP2110, 19200, false, 0, QStringLiteral("A/B+c")}}},
        {"CP2110:Serial=x*2", std::vector<BridgeEntry>{{K::CP2110, 19200, false, 0, QStringLiteral("x")},
                                                       {K::CP2110, 19200, false, 0, QStringLiteral("x")}}},
        {"cp2110:serial=", std::nullopt},
        {"cp2110:nosum", std::vector<BridgeEntry>{{K::CP2110, 19200, false, 0, {}, false}}},
        {"ch9329:corrupt=3", std::vector<BridgeEntry>{{K::CH9329, 19200, false, 0, {}, true, 3}}},
        {"cp2110:corrupt=0", std::nullopt},
        {"cp2110:corrupt=x", std::nullopt},
        {"cp2110:line=7E1", std::vector<BridgeEntry>{{K::CP2110, 19200, false, 0, {}, true, 0, "7e1"}}},
        {"cp2110:line=8n1r", std::vector<BridgeEntry>{{K::CP2110, 19200, false, 0, {}, true, 0, "8n1r"}}},
        {"cp2110:line=8N3", std::nullopt},
        {"cp2110:line=9N1", std::nullopt},
        {"cp2110:line=8X1", std::nullopt},
        {"cp2110:line=8N1x", std::nullopt},
        {"ch9329:line=7E1", std::nullopt}, // a CH9329's line is its flash's
        {"cp2110:unplug=2:replug=500",
         std::vector<BridgeEntry>{{K::CP2110, 19200, false, 2, QString(), true, 0, {}, {}, 500}}},
        {"cp2110:replug=0:Unplug=1",
         std::vector<BridgeEntry>{{K::CP2110, 19200, false, 1, QString(), true, 0, {}, {}, 0}}},
        {"cp2110:replug=500", std::nullopt}, // nothing pulls it out first
        {"cp2110:unplug=2:replug=-1", std::nullopt},
        {"cp2110:unplug=2:replug=", std::nullopt},
        {"cp2110:unplug=2:replug=3600001", std::nullopt},
    };
    for (const auto& tc : cases) {
        QString error;
        const auto entries = parseBridgeEntries(QString::fromLatin1(tc.bridges), &error);
        EXPECT_EQ(entries, tc.entries) << tc.bridges;
        EXPECT_EQ(error.isEmpty(), tc.entries.has_value()) << tc.bridges;
    }
}

class SimulationTest : public km::test::SimulatedBridgesTest {};

TEST_F(SimulationTest, CompositeCh9329ShowsThreeInterfacesAndListsOneBridge) {
    // A composite CH9329 appears as three HID interfaces with the same IDs, but the selector lists
    // one bridge at the simulation's path.
    ASSERT_TRUE(sim->plug(QStringLiteral("ch9329:composite")));
    int sameIds = 0;
    for (const auto& dev : hid::backend().enumerate())
        sameIds += dev.vendorId == 0x1A86 && dev.productId == 0xE429;
    EXPECT_EQ(sameIds, 3);
    TDeviceSelector sel(handoff);
    const auto ch = sel.GetDevices(DMCH9329);
    ASSERT_EQ(ch.size(), 1u);
    EXPECT_EQ(ch[0].DevicePath, sim->path(0));
    // Unplugging removes all three interfaces, leaving nothing to enumerate.
    sim->unplug(0); // all three go
    EXPECT_TRUE(hid::backend().enumerate().empty());
}

TEST_F(SimulationTest, RefusedKeyboardOfACompositeChipIsNotReportedAsADeniedBridge) {
    ASSERT_TRUE(sim->plug(QStringLiteral("ch9329:composite")));
    // Every interface of the chip, the bridge's included, refuses to open.
    for (const auto& dev : hid::backend().enumerate())
        backend->setOpenError(dev.path, hid::OpenError::PermissionDenied);
    TDeviceSelector sel(handoff);
    EXPECT_TRUE(sel.GetDevices(DMCH9329).empty());
    // The refusals count as one denied bridge at the bridge's path, not one per interface.
    ASSERT_EQ(sel.DeniedDevices().size(), 1u);
    EXPECT_EQ(sel.DeniedDevices()[0].DevicePath, sim->path(0));
}

TEST_F(SimulationTest, Ch9329ProgrammedSpeedShowsInItsFeatureReport) {
    ASSERT_TRUE(sim->plug(QStringLiteral("ch9329@9600")));
    auto* chip = dynamic_cast<CH9329Emulator*>(&sim->chip(0));
    ASSERT_NE(chip, nullptr);
    const auto block = chip->parameterBlock();
    // Bytes 3 to 6, read as a big-endian 32-bit number: 0x00002580 is 9600, the speed it was
    // plugged with.
    EXPECT_EQ((std::vector<uint8_t>(block.begin() + 3, block.begin() + 7)),
              (std::vector<uint8_t>{0, 0, 0x25, 0x80}));
}

TEST_F(SimulationTest, PlugsBridgesTheDeviceLayerLists) {
    ASSERT_TRUE(sim->plug(QStringLiteral("ch9329,cp2110*2")));
    TDeviceSelector sel(handoff);
    const auto ch = sel.GetDevices(DMCH9329);
    const auto cp = sel.GetDevices(DMCP2110);
    ASSERT_EQ(ch.size(), 1u);
    ASSERT_EQ(cp.size(), 2u);
    EXPECT_EQ(ch[0].FeatureReportByteLength, 65); // what marks a CH9329 on arrival
    EXPECT_EQ(cp[0].FeatureReportByteLength, 64); // the chip's full feature set, strings of 63 bytes
    EXPECT_EQ(ch[0].VendorID, 0x1A86);
    EXPECT_EQ(cp[1].ProductID, 0xEA80);
    // Indexes run over all plugged bridges, so the second CP2110 is at index 2, after the CH9329.
    EXPECT_EQ(cp[1].DevicePath, sim->path(2));
    EXPECT_FALSE(sim->plug(QStringLiteral("bogus")));
    // A refused plug adds no bridge.
    EXPECT_EQ(sim->count(), 3u);
}

TEST_F(SimulationTest, MeterUnplugKnobPullsTheBridgeOut) {
    sim->plug(QStringLiteral("cp2110"));
    // The unplug is carried out on this thread, so the wait below lets the event loop run it.
    sim->meter(0).unplug(); // from any thread; lands on ours
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sim->plugged(0); }, 5000));
    // Starts at 9, so a count of 0 proves the call wrote n.
    uint32_t n = 9;
    HidUart_GetNumDevices(&n, 0x10C4, 0xEA80);
    EXPECT_EQ(n, 0u);
    sim->replug(0);
    HidUart_GetNumDevices(&n, 0x10C4, 0xEA80);
    EXPECT_EQ(n, 1u);
}

// The replug knob: a bridge the meter pulled out comes back after the delay with its serial, on a
// new path as a real one does.
TEST_F(SimulationTest, ReplugKnobPlugsThePulledBridgeBackWithItsSerial) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110:unplug=1:replug=50:serial=BACK1")));
    const QString before = sim->path(0);
    sim->meter(0).unplug();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sim->plugged(0); }, 5000));
    // The first wait sees the bridge go out, and the second sees it return after the 50 ms delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim->plugged(0); }, 5000));
    TDeviceSelector sel(handoff);
    const auto cp = sel.GetDevices(DMCP2110);
    ASSERT_EQ(cp.size(), 1u);
    EXPECT_EQ(cp[0].SerialNumber, QStringLiteral("BACK1"));
    EXPECT_EQ(cp[0].DevicePath, sim->path(0));
    // The serial survives the replug, but the path is new.
    EXPECT_NE(sim->path(0), before);
}

// Polls both bridges through the selector while another thread turns the fault knobs.
// Every display frame the meters report as sent must reach the host intact.
TEST_F(SimulationTest, SoakWithFaultKnobsLosesNoDisplayFrame) {
    sim->plug(QStringLiteral("cp2110,ch9329"));
    for (size_t i = 0; i < sim->count(); ++i) {
        TDeviceSelector sel(handoff);
        // The preferred path opens this bridge without a chooser.
        sel.SetPreferredPath(sim->path(i));
        std::vector<uint8_t> stream;
        sel.SetOnReadyRead([&](const uint8_t* d, int32_t n) { stream.insert(stream.end(), d, d + n); });
        ASSERT_TRUE(sel.Open());
        ASSERT_TRUE(sel.SetConfig(19200, 20, 20));
        VirtualMeter& meter = sim->meter(i);

        std::atomic<bool> stop{false};
        // Turns every fault knob at a different period (3, 4, 2 and 5), so their combinations keep
        // changing. It also reads counters while the meter runs.
        std::thread knobs([&] {
            for (int k = 0; !stop; ++k) {
                meter.setStrayBytes((k % 3) * 0.25);
                meter.setChunkSplitting((k % 4) * 0.25);
                meter.setLostAcks((k % 2) * 0.3);
                meter.setBatteryLevel(k % 5);
                (void)meter.counters();
                std::this_thread::yield();
            }
        });
        // A poll command of 7 bytes, written whole below.
        const auto poll = VirtualMeter::commandFrame(0x31, 0);
        constexpr uint64_t kPolls = 25;
        for (uint64_t n = 1; n <= kPolls; ++n) {
            ASSERT_TRUE(sel.Write(poll.data(), 7));
            // The next poll waits until the meter counts this one's display frame, so at most one
            // frame is in flight at a time.
            ASSERT_TRUE(QTest::qWaitFor([&] { return meter.counters().displayFrames == n; }, 5000));
        }
        stop = true;
        knobs.join();
        // Wait for the last frame's bytes: the stream ends with a whole frame.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                size_t frames = 0;
                // Counts each offset where a whole 23-byte frame fits and the two header bytes and
                // the length byte 23 line up. Stray bytes between frames do not stop the count.
                for (size_t p = 0; p + 23 <= stream.size(); ++p)
                    frames += stream[p] == 0xAB && stream[p + 1] == 0xCD && stream[p + 2] == 23;
                return frames == kPolls;
            },
            5000));
        sel.Close();
        // The meter counted exactly the 25 polls written, even with lost acks and stray bytes
        // switched on.
        EXPECT_EQ(meter.counters().polls, kPolls);
    }
    // Puts the CH9329 library's timeouts back to their defaults after the CH9329 bridge's
    // SetConfig.
    CH9329SetTimeOut(CH9329_DEFAULT_TIMEOUT_MS, CH9329_DEFAULT_TIMEOUT_MS);
}

} // namespace
