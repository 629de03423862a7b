// SPDX-License-Identifier: GPL-3.0-or-later
// What keeps the UI thread from waiting on a bridge: Close wakes a read in progress, a
// device whose reads keep failing counts as removed even when no removal event comes, an
// old removal does not close a newer link on the same path, and a bridge that holds OUT
// reports makes writes fail instead of hanging.

#include "ch9329.h"
#include "ch9329api.h"
#include "cp2110.h"
#include "cp2110api.h"
#include "framebuilders.h"
#include "hiddescriptor.h"
#include "simulationfixture.h"
#include "timedwriter.h"

#include <QSignalSpy>

#include <chrono>

using namespace km;
using namespace km::sim;
using km::test::kPollFrame;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kHugeTimeoutMs = 600000; // a read that waited this out would end the test run

struct Bridge {
    const char* name;
    bool cp2110;
};

class StallTest : public km::test::SimulatedBridgesTest, public ::testing::WithParamInterface<Bridge> {
protected:
    void TearDown() override {
        device.reset();
        CH9329SetTimeOut(CH9329_DEFAULT_TIMEOUT_MS, CH9329_DEFAULT_TIMEOUT_MS);
        SimulatedBridgesTest::TearDown();
    }
    // Plugs one bridge of the kind under test at path (empty: the backend names it).
    QString plugBridge(const QString& path = {}) {
        hid::InterfaceInfo info = GetParam().cp2110 ? cp2110Interface(0x10C4, 0xEA80, QStringLiteral("S1"))
                                                    : ch9329Interface(0x1A86, 0xE429, QStringLiteral("S1"));
        info.path = path;
        std::shared_ptr<hid::VirtualDeviceHandler> chip;
        if (GetParam().cp2110)
            chip = std::make_shared<CP2110Emulator>(nullptr, 7);
        else
            chip = std::make_shared<CH9329Emulator>(nullptr, 7);
        return backend->plug(info, chip);
    }
    void makeDevice() {
        if (GetParam().cp2110)
            device = std::make_unique<TCP2110>(handoff, 0x10C4, 0xEA80);
        else
            device = std::make_unique<TCH9329>(handoff, 0x1A86, 0xE429);
    }
    THIDDeviceInfo listed(const QString& path) {
        for (const THIDDeviceInfo& d : device->GetDevices())
            if (d.DevicePath == path) return d;
        ADD_FAILURE() << "not listed: " << path.toStdString();
        return {};
    }

    std::unique_ptr<TDevice> device;
};

TEST_P(StallTest, CloseWakesTheFirstReadInsteadOfWaitingOutItsTimeOut) {
    const QString path = plugBridge();
    makeDevice();
    // The CH9329 layer's time-out applies from the first read on; the CP2110's default is
    // fixed, so the long one is set while that first read runs and must apply to it.
    if (!GetParam().cp2110) CH9329SetTimeOut(kHugeTimeoutMs, kHugeTimeoutMs);
    ASSERT_TRUE(device->Open(listed(path)));
    if (GetParam().cp2110) {
        ASSERT_TRUE(device->SetConfig(19200, kHugeTimeoutMs, 100));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend->readsWaiting(path) > 0; }, 10000));
    int closedEvents = 0;
    device->SetOnClosed([&](QObject*) { ++closedEvents; });
    const auto started = Clock::now();
    device->Close();
    const auto waited = Clock::now() - started;
    EXPECT_EQ(closedEvents, 1);
    EXPECT_FALSE(device->Actived());
    EXPECT_LT(waited, std::chrono::milliseconds(kHugeTimeoutMs / 2));
}

// The read waits for its whole time-out, yet a reply is handed on as its last report comes.
TEST_P(StallTest, AReplyIsHandedOnLongBeforeTheReadTimeOut) {
    const QString path = plugBridge();
    makeDevice();
    ASSERT_TRUE(device->Open(listed(path)));
    ASSERT_TRUE(device->SetConfig(19200, kHugeTimeoutMs, 100));
    if (!GetParam().cp2110) CH9329SetTimeOut(kHugeTimeoutMs, 100);
    std::vector<uint8_t> got;
    device->SetOnReadyRead(
        [&](const uint8_t* data, int32_t len) { got.insert(got.end(), data, data + len); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return backend->readsWaiting(path) > 0; }, 10000));
    ASSERT_TRUE(device->Write(kPollFrame.data(), int32_t(kPollFrame.size())));
    // Acknowledgement and display frame: 7 + 23 bytes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return got.size() >= 30; }, 10000)) << got.size();
    device->Close();
}

TEST_P(StallTest, ReadsThatKeepFailingCloseTheLinkWithoutARemovalEvent) {
    const QString path = plugBridge();
    makeDevice();
    ASSERT_TRUE(device->Open(listed(path)));
    ASSERT_TRUE(device->SetConfig(19200, 100, 100));
    std::vector<QString> removed;
    int closedEvents = 0;
    device->SetOnClosed([&](QObject*) { ++closedEvents; });
    device->SetOnRemoved([&](const THIDDeviceInfo& d) { removed.push_back(d.DevicePath); });
    backend->stopMonitor(); // the monitor is open, but no event will come
    backend->unplug(path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !removed.empty(); }, 60000));
    EXPECT_EQ(closedEvents, 1);
    EXPECT_FALSE(device->Actived());
    EXPECT_EQ(removed, std::vector<QString>{path});
}

TEST_P(StallTest, AnOldRemovalDoesNotCloseANewerLinkOnTheSamePath) {
    const QString path = QStringLiteral("sim:hidraw7");
    makeDevice(); // starts the monitor
    QSignalSpy arrivals(backend.get(), &hid::Backend::arrived);
    ASSERT_EQ(plugBridge(path), path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return arrivals.count() == 1; }, 10000));
    // Unplugged and a new bridge plugged onto the same path while the UI thread is busy:
    // both events wait in the queue, and the user connects to the new bridge meanwhile.
    backend->unplug(path);
    ASSERT_EQ(plugBridge(path), path);
    ASSERT_TRUE(device->Open(listed(path)));
    std::vector<QString> removed;
    device->SetOnRemoved([&](const THIDDeviceInfo& d) { removed.push_back(d.DevicePath); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return arrivals.count() == 2; }, 10000)); // the queue ran
    EXPECT_TRUE(device->Actived());
    EXPECT_TRUE(removed.empty());
}

TEST_P(StallTest, ABridgeHoldingOutReportsFailsWritesAndRecovers) {
    const QString path = plugBridge();
    makeDevice();
    ASSERT_TRUE(device->Open(listed(path)));
    ASSERT_TRUE(device->SetConfig(19200, 100, 100));
    ASSERT_TRUE(device->Write(kPollFrame.data(), int32_t(kPollFrame.size())));
    backend->setWriteStall(path, true);
    // Without a time-out each would wait for the system's 5 s limit; the layers give up after
    // TimedWriter::kMaxWaitMs. The bound is loose enough for a sanitizer build, tight enough
    // to catch the 5 s.
    constexpr auto kBound = std::chrono::milliseconds(1500);
    for (const char* which : {"the write that meets the stall", "the next, while the report is still held"}) {
        SCOPED_TRACE(which);
        const auto started = Clock::now();
        EXPECT_FALSE(device->Write(kPollFrame.data(), int32_t(kPollFrame.size())));
        EXPECT_LT(Clock::now() - started, kBound);
    }
    backend->setWriteStall(path, false);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return device->Write(kPollFrame.data(), int32_t(kPollFrame.size())); }, 10000));
    device->Close();
}

// The bound itself, as the layers hand it to the writer's wait rather than timed: the
// configured write time-out, never more than TimedWriter::kMaxWaitMs (12 ms, under one frame
// at 60 Hz), and that bound too when none is configured.
TEST_P(StallTest, AWriteWaitsAtMostTwelveMilliseconds) {
    const QString path = plugBridge();
    makeDevice();
    ASSERT_TRUE(device->Open(listed(path)));
    const struct {
        uint32_t configured;
        int waited;
    } cases[] = {{0, 12}, {11, 11}, {12, 12}, {13, 12}, {100, 12}, {5000, 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        ASSERT_TRUE(device->SetConfig(19200, 100, c.configured));
        backend->takeWriteWaits(path);
        EXPECT_TRUE(device->Write(kPollFrame.data(), int32_t(kPollFrame.size())));
        EXPECT_EQ(backend->takeWriteWaits(path), std::vector<int>{c.waited});
    }
    // A stalled bridge: the write that meets it waited the bound, the next one not at all.
    ASSERT_TRUE(device->SetConfig(19200, 100, 100));
    backend->setWriteStall(path, true);
    EXPECT_FALSE(device->Write(kPollFrame.data(), int32_t(kPollFrame.size())));
    EXPECT_FALSE(device->Write(kPollFrame.data(), int32_t(kPollFrame.size())));
    EXPECT_EQ(backend->takeWriteWaits(path), std::vector<int>{12});
    backend->setWriteStall(path, false);
    device->Close();
}

// Both bridge libraries wait for a written report by this one rule: no time-out or a longer one
// is cut to the longest wait the UI thread affords.
TEST(WriteWait, ALibraryTimeOutIsCutToTheLongestWait) {
    const std::pair<uint32_t, int> cases[] = {{0, 12},  {1, 1},     {11, 11},        {12, 12},
                                              {13, 12}, {1000, 12}, {UINT32_MAX, 12}};
    static_assert(km::TimedWriter::kMaxWaitMs == 12);
    for (const auto& [timeoutMs, wait] : cases)
        EXPECT_EQ(km::TimedWriter::waitFor(timeoutMs), wait) << timeoutMs;
}

INSTANTIATE_TEST_SUITE_P(Bridges, StallTest,
                         ::testing::Values(Bridge{"CP2110", true}, Bridge{"CH9329", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
