// SPDX-License-Identifier: GPL-3.0-or-later
// The device base and its read thread over the simulated backend.
#include "hidfixture.h"

#include <QByteArray>

#include <atomic>

#include <thread>

using namespace km;

namespace {

// Each test builds a TTestDevice over the fixture's handoff and routes every callback through
// bind, so expectations compare one ordered list of event names and one concatenated byte buffer.
class DeviceBase : public km::test::HidSeamTest {
protected:
    // Everything the device object raised, in order.
    struct Log {
        // Event names in the order the handlers ran; arrival and removal entries carry the device
        // path so a test can tell which node an event was about.
        QStringList events;
        // Every byte passed to the read handler, appended, so several reports compare as one hex
        // string.
        QByteArray data;
    };
    // The handlers capture log and d by reference, so both must outlive every event the device
    // raises; the opened and closed handlers also check that the sender is the device itself.
    void bind(km::test::TTestDevice& d, Log& log) {
        d.SetOnOpened([&log, &d](QObject* s) {
            EXPECT_EQ(s, &d);
            log.events << "opened";
        });
        d.SetOnClosed([&log, &d](QObject* s) {
            EXPECT_EQ(s, &d);
            log.events << "closed";
        });
        // An empty delivery would fail here, so each read handed on must carry at least one byte.
        d.SetOnReadyRead([&log](const uint8_t* p, int32_t n) {
            EXPECT_GT(n, 0);
            log.data.append(reinterpret_cast<const char*>(p), n);
        });
        d.SetOnArrived([&log](const THIDDeviceInfo& i) { log.events << "arrived " + i.DevicePath; });
        d.SetOnRemoved([&log](const THIDDeviceInfo& i) { log.events << "removed " + i.DevicePath; });
    }
    // Searches what the device lists right now; a missing path fails the test and returns an empty
    // record, which Open refuses, so the caller's ASSERT stops the test.
    THIDDeviceInfo listed(km::test::TTestDevice& d, const QString& path) {
        for (const auto& i : d.GetDevices())
            if (i.DevicePath == path) return i;
        ADD_FAILURE() << "not listed: " << path.toStdString();
        return {};
    }
    // Spins the Qt event loop until at least n bytes have arrived or five seconds pass; the >=
    // lets extra bytes from a busy sender still end the wait.
    static bool waitData(Log& log, int n) {
        return QTest::qWaitFor([&] { return log.data.size() >= n; }, 5000);
    }
};

TEST_F(DeviceBase, OpenCloseOpenWithFreshReadThreads) {
    auto h = std::make_shared<km::test::RecordingHid>();
    plug("/dev/hidraw0", 0x1A86, 0xE429, h);
    Log log;
    // Construction is expected to run the device's initialisation exactly once.
    km::test::TTestDevice dev(handoff, 0x1A86, 0xE429);
    EXPECT_EQ(dev.inits, 1);
    bind(dev, log);
    const THIDDeviceInfo info = listed(dev, "/dev/hidraw0");

    EXPECT_FALSE(dev.Open(THIDDeviceInfo())); // the empty record opens nothing
    EXPECT_TRUE(log.events.isEmpty());

    // Two rounds show a closed device opens again with a new read thread; the round number is sent
    // as the first byte, so round 0 adds 00abcd and round 1 adds 01abcd.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(dev.Open(info));
        EXPECT_TRUE(dev.Actived());
        EXPECT_EQ(dev.ActiveDevice(), info);
        EXPECT_FALSE(dev.Open(info)); // already open: untouched
        h->send({uint8_t(round), 0xAB, 0xCD});
        // The wait is cumulative: 3 bytes after round 0, 6 after round 1.
        ASSERT_TRUE(waitData(log, 3 * (round + 1)));
        const uint8_t frame[] = {0xAB, 0xCD, 0x07, 0x31, 0x00, 0x01, 0xB0};
        EXPECT_TRUE(dev.Write(frame, 7));
        dev.Close();
        EXPECT_FALSE(dev.Actived());
        EXPECT_EQ(dev.ActiveDevice(), THIDDeviceInfo());
        dev.Close(); // closed already: nothing raised
    }
    EXPECT_EQ(log.events, QStringList({"opened", "closed", "opened", "closed"}));
    EXPECT_EQ(log.data, QByteArray::fromHex("00abcd01abcd"));
    // One write per round reached the device.
    EXPECT_EQ(h->writes().size(), 2u);
    // With no device open, Write fails.
    EXPECT_FALSE(dev.Write(reinterpret_cast<const uint8_t*>("x"), 1));
}

// Only the open device's removal closes it, and closed is raised before that removal is reported.
TEST_F(DeviceBase, UnpluggingTheOpenDeviceClosesThenReportsRemoval) {
    plug("/dev/hidraw0", 0x1A86, 0xE429);
    plug("/dev/hidraw1", 0x1A86, 0xE429);
    plug("/dev/hidraw2", 0x10C4, 0xEA80);
    Log log;
    km::test::TTestDevice dev(handoff, 0x1A86, 0xE429);
    bind(dev, log);
    ASSERT_TRUE(dev.Open(listed(dev, "/dev/hidraw0")));

    unplugAndDeliver("/dev/hidraw2"); // other IDs: nothing
    unplugAndDeliver("/dev/hidraw1"); // same IDs, not the open one: removal only
    EXPECT_TRUE(dev.Actived());
    EXPECT_EQ(log.events, QStringList({"opened", "removed /dev/hidraw1"}));

    unplugAndDeliver("/dev/hidraw0");
    EXPECT_EQ(log.events, QStringList({"opened", "removed /dev/hidraw1", "closed", "removed /dev/hidraw0"}));
    EXPECT_FALSE(dev.Actived());
    EXPECT_EQ(dev.ActiveDevice(), THIDDeviceInfo());
}

// Arrivals are filtered by the device's vendor and product IDs: the 10C4:EA80 node raises nothing,
// while both 1A86:E429 nodes are reported, before and after Open.
TEST_F(DeviceBase, ArrivalsPassTheFilterWhetherOpenOrNot) {
    Log log;
    km::test::TTestDevice dev(handoff, 0x1A86, 0xE429);
    bind(dev, log);
    plugAndDeliver(km::test::makeInfo("/dev/hidraw3", 0x10C4, 0xEA80),
                   std::make_shared<km::test::RecordingHid>());
    plugAndDeliver(km::test::makeInfo("/dev/hidraw4", 0x1A86, 0xE429),
                   std::make_shared<km::test::RecordingHid>());
    ASSERT_TRUE(dev.Open(listed(dev, "/dev/hidraw4")));
    plugAndDeliver(km::test::makeInfo("/dev/hidraw5", 0x1A86, 0xE429),
                   std::make_shared<km::test::RecordingHid>());
    EXPECT_EQ(log.events, QStringList({"arrived /dev/hidraw4", "opened", "arrived /dev/hidraw5"}));
}

// A gate in beforeRead holds the first read, so Close is called while that read is known to be in
// progress.
TEST_F(DeviceBase, CloseDuringAReadDeliversThatReadFirst) {
    auto h = std::make_shared<km::test::RecordingHid>();
    plug("/dev/hidraw0", 0x1A86, 0xE429, h);
    Log log;
    km::test::TTestDevice dev(handoff, 0x1A86, 0xE429);
    bind(dev, log);

    // The first read of the open device stops at a gate until the test opens it.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    // Only the first call blocks, since entered stays true afterwards; it signals entered and then
    // waits, releasing m, until the opener thread sets released.
    dev.beforeRead = [&] {
        std::unique_lock lock(m);
        if (entered) return;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    };
    ASSERT_TRUE(dev.Open(listed(dev, "/dev/hidraw0")));
    {
        std::unique_lock lock(m);
        // Wait until the read thread sits in the gate before sending data and closing.
        cv.wait(lock, [&] { return entered; });
    }
    h->send({0x05, 0x01, 0x02, 0x03, 0x04, 0x05});
    // The gate is opened from another thread because Close, on this thread, waits for the held
    // read to finish.
    std::thread opener([&] {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    });
    // The replaced closed handler records how many bytes had arrived when closed was raised; 6
    // shows the held read's data came first.
    dev.SetOnClosed([&](QObject*) { log.events << "closed with " + QString::number(log.data.size()); });
    dev.Close(); // the read in progress finishes and its data arrives before this returns
    opener.join();
    EXPECT_EQ(log.data, QByteArray::fromHex("050102030405"));
    EXPECT_EQ(log.events, QStringList({"opened", "closed with 6"}));
}

// Destroying an open device raises closed once; destroying one never opened raises nothing, so the
// log holds a single opened/closed pair.
TEST_F(DeviceBase, DestroyingAnOpenDeviceClosesItOnce) {
    plug("/dev/hidraw0", 0x1A86, 0xE429);
    Log log;
    {
        km::test::TTestDevice dev(handoff, 0x1A86, 0xE429);
        bind(dev, log);
        ASSERT_TRUE(dev.Open(listed(dev, "/dev/hidraw0")));
    }
    {
        km::test::TTestDevice closed(handoff, 0x1A86, 0xE429);
        bind(closed, log);
    }
    EXPECT_EQ(log.events, QStringList({"opened", "closed"}));
}

// A feeder thread sends 4-byte reports without pause while this thread writes and waits for data;
// the unplug then cuts the stream mid-traffic.
TEST_F(DeviceBase, UnplugDuringTrafficWhileWritingFromTheUiThread) {
    auto h = std::make_shared<km::test::RecordingHid>();
    plug("/dev/hidraw0", 0x1A86, 0xE429, h);
    Log log;
    km::test::TTestDevice dev(handoff, 0x1A86, 0xE429);
    bind(dev, log);
    ASSERT_TRUE(dev.Open(listed(dev, "/dev/hidraw0")));

    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        while (!stop)
            h->send({0x03, 0x10, 0x20, 0x30});
    });
    const uint8_t frame[] = {0xAB, 0xCD, 0x07, 0x31, 0x00, 0x01, 0xB0};
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(dev.Write(frame, 7));
        // Cumulative: at least 4 more bytes per pass, 80 after the last.
        ASSERT_TRUE(waitData(log, 4 * (i + 1)));
    }
    unplugAndDeliver("/dev/hidraw0");
    stop = true;
    feeder.join();
    EXPECT_FALSE(dev.Actived());
    EXPECT_FALSE(dev.Write(frame, 7));
    EXPECT_EQ(log.events, QStringList({"opened", "closed", "removed /dev/hidraw0"}));
    // Reports arrive whole, so the total stays a multiple of the 4-byte report even though the
    // unplug interrupted the feeder.
    EXPECT_EQ(log.data.size() % 4, 0);
}

} // namespace
