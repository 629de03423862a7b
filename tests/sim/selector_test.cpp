// SPDX-License-Identifier: GPL-3.0-or-later
// The device selector over emulated bridges.

#include "deviceselector.h"
#include "framebuilders.h"
#include "simulationfixture.h"

#include <QTest>

#include "ch9329api.h"

using namespace km;
using namespace km::sim;
using km::test::kPollFrame;

namespace {

// Adds nothing to SimulatedBridgesTest. The backend, the simulation and the handoff come from that
// fixture.
class SelectorTest : public km::test::SimulatedBridgesTest {};

TEST_F(SelectorTest, ChoosesOnlyWhenThereIsMoreThanOneCandidate) {
    // One chooser call: its arguments, plus what the lister returned for each model at that
    // moment.
    struct Call {
        int initialModel;
        bool modelEnabled;
        QStringList ch, cp;
    };
    // pick: which path the chooser returns, from what its lister offers (empty: cancel).
    using Pick = std::function<QString(const TDeviceLister&)>;
    // A single bridge opens without asking. Mixed models ask with CH9329 first and the model
    // choice enabled. Two of one model ask with that model fixed. An empty pick cancels, and
    // "none" plugs nothing.
    struct Case {
        const char* bridges;
        bool chooserCalled;
        int initialModel;
        bool modelEnabled;
        Pick pick;
        int openedIndex; // index of the simulated bridge that ends up open, -1 none
    } const cases[] = {
        {"ch9329", false, 0, false, nullptr, 0},
        {"cp2110", false, 0, false, nullptr, 0},
        {"ch9329,cp2110", true, DMCH9329, true, [](const TDeviceLister& l) { return l(DMCP2110).value(0); },
         1},
        {"cp2110*2", true, DMCP2110, false, [](const TDeviceLister& l) { return l(DMCP2110).value(1); }, 1},
        {"ch9329*2", true, DMCH9329, false, [](const TDeviceLister& l) { return l(DMCH9329).value(0); }, 0},
        {"cp2110*2", true, DMCP2110, false, [](const TDeviceLister&) { return QString(); }, -1},
        {"none", false, 0, false, nullptr, -1},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.bridges);
        // Each case starts from its own Simulation on the shared backend, with only its own
        // bridges plugged.
        sim = std::make_unique<Simulation>(*backend);
        ASSERT_TRUE(sim->plug(QString::fromLatin1(tc.bridges)));
        TDeviceSelector sel(handoff);
        std::vector<Call> calls;
        sel.SetChooser([&](int initialModel, bool modelEnabled, const TDeviceLister& lister) {
            calls.push_back({initialModel, modelEnabled, lister(DMCH9329), lister(DMCP2110)});
            // A case without a pick answers with an empty path, which declines.
            return tc.pick ? tc.pick(lister) : QString();
        });
        std::vector<QObject*> opened;
        sel.SetOnOpened([&](QObject* sender) { opened.push_back(sender); });

        const bool ok = sel.Open();
        // Open succeeds exactly when the case expects a bridge to end up open, and Actived agrees
        // with it.
        EXPECT_EQ(ok, tc.openedIndex >= 0);
        EXPECT_EQ(sel.Actived(), ok);
        ASSERT_EQ(calls.size(), tc.chooserCalled ? 1u : 0u);
        if (tc.chooserCalled) {
            EXPECT_EQ(calls[0].initialModel, tc.initialModel);
            EXPECT_EQ(calls[0].modelEnabled, tc.modelEnabled);
            // The lister shows every bridge of its model, in plug order.
            QStringList ch, cp;
            // The expected lists are rebuilt from the simulation, one list per model, in plug
            // order.
            for (size_t i = 0; i < sim->count(); ++i)
                (sim->kind(i) == BridgeKind::CH9329 ? ch : cp) << sim->path(i);
            EXPECT_EQ(calls[0].ch, ch);
            EXPECT_EQ(calls[0].cp, cp);
        }
        if (ok) {
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0], sel.Device()); // the device object raises it
            const THIDDeviceInfo active = sel.ActiveDevice();
            // The open device is the bridge at the expected plug index, with the model that
            // matches its kind.
            EXPECT_EQ(active.DevicePath, sim->path(size_t(tc.openedIndex)));
            EXPECT_EQ(active.Model,
                      sim->kind(size_t(tc.openedIndex)) == BridgeKind::CP2110 ? DMCP2110 : DMCH9329);
        } else {
            EXPECT_TRUE(opened.empty());
            EXPECT_EQ(sel.Device(), nullptr);
            EXPECT_EQ(sel.ActiveDevice(), THIDDeviceInfo{});
        }
    }
}

// With nothing opened, Close raises no closed event, and Write and SetConfig return false. The
// version and the IDs are constants that need no device.
TEST_F(SelectorTest, WithoutADeviceEverythingFailsQuietly) {
    TDeviceSelector sel(handoff);
    int closed = 0;
    sel.SetOnClosed([&](QObject*) { ++closed; });
    sel.Close();
    EXPECT_FALSE(sel.Write(kPollFrame.data(), int32_t(kPollFrame.size())));
    EXPECT_FALSE(sel.SetConfig(19200, 100, 100));
    EXPECT_FALSE(sel.Actived());
    EXPECT_EQ(sel.ActiveDevice(), THIDDeviceInfo{});
    EXPECT_TRUE(sel.GetDevices(DMVISA).empty());
    EXPECT_EQ(sel.Version(), QStringLiteral("1.02"));
    EXPECT_EQ(sel.CH9329VID(), 0x1A86);
    EXPECT_EQ(sel.CH9329PID(), 0xE429);
    EXPECT_EQ(sel.CP2110VID(), 0x10C4);
    EXPECT_EQ(sel.CP2110PID(), 0xEA80);
    EXPECT_EQ(closed, 0);
}

TEST_F(SelectorTest, ForwardsAndReleasesADeviceThatClosedItself) {
    sim->plug(QStringLiteral("ch9329"));
    TDeviceSelector sel(handoff);
    std::vector<QString> events;
    std::vector<uint8_t> got;
    sel.SetOnOpened([&](QObject*) { events.push_back("opened"); });
    sel.SetOnClosed([&](QObject*) { events.push_back("closed"); });
    sel.SetOnRemoved([&](const THIDDeviceInfo& d) { events.push_back("removed " + d.DevicePath); });
    sel.SetOnArrived([&](const THIDDeviceInfo& d) { events.push_back("arrived " + d.DevicePath); });
    sel.SetOnReadyRead([&](const uint8_t* data, int32_t len) { got.insert(got.end(), data, data + len); });

    ASSERT_TRUE(sel.Open());
    // 19200 baud with 50 ms timeouts. The last line of this test puts the CH9329 library's
    // timeouts back to their defaults.
    ASSERT_TRUE(sel.SetConfig(19200, 50, 50));
    ASSERT_TRUE(sel.Write(kPollFrame.data(), int32_t(kPollFrame.size())));
    // Waits for at least 30 bytes of reply to the poll before unplugging.
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.size() >= 30; }, 5000));

    const QString path = sim->path(0);
    sim->unplug(0);
    // Unplugging makes the device close itself, and the selector forwards closed, then removed, in
    // that order.
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() >= 3; }, 5000));
    EXPECT_EQ(events, (std::vector<QString>{"opened", "closed", "removed " + path}));
    EXPECT_FALSE(sel.Actived());
    EXPECT_NE(sel.Device(), nullptr); // held until the next Open or Close
    EXPECT_EQ(sel.ActiveDevice(), THIDDeviceInfo{});
    // After the self-close, writes fail although the device object is still held.
    EXPECT_FALSE(sel.Write(kPollFrame.data(), int32_t(kPollFrame.size())));

    // The replugged bridge raises arrived with its current path.
    sim->replug(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() >= 4; }, 5000));
    EXPECT_EQ(events.back(), "arrived " + sim->path(0));
    ASSERT_TRUE(sel.Open()); // a fresh choice and a fresh device object
    EXPECT_EQ(sel.ActiveDevice().DevicePath, sim->path(0));
    sel.Close();
    // The second Close is a no-op: the closed count is one from the unplug and one from the first
    // Close.
    sel.Close();
    EXPECT_EQ(std::count(events.begin(), events.end(), QString("closed")), 2);
    EXPECT_EQ(sel.Device(), nullptr);
    // Puts the CH9329 library's timeouts back to their defaults, so later tests start from them.
    CH9329SetTimeOut(CH9329_DEFAULT_TIMEOUT_MS, CH9329_DEFAULT_TIMEOUT_MS);
}

TEST_F(SelectorTest, ClosingFromTheClosedEventIsSafe) {
    sim->plug(QStringLiteral("cp2110"));
    TDeviceSelector sel(handoff);
    int closed = 0;
    sel.SetOnClosed([&](QObject*) {
        ++closed;
        sel.Close(); // the device object is released only after this event returns
    });
    ASSERT_TRUE(sel.Open());
    ASSERT_TRUE(sel.SetConfig(19200, 20, 20));
    sim->unplug(0);
    // The wait ends once the selector drops the device, even with Close called again inside the
    // closed event. The event fires only once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sel.Device() == nullptr; }, 5000));
    EXPECT_EQ(closed, 1);
}

TEST_F(SelectorTest, KeepsWhatWasRefusedForLackOfPermission) {
    sim->plug(QStringLiteral("cp2110"));
    // Opening this path now fails as if permission were denied.
    backend->setOpenError(sim->path(0), hid::OpenError::PermissionDenied);
    TDeviceSelector sel(handoff);
    EXPECT_FALSE(sel.Open());
    // The refused bridge is listed by path, so the user can be told which one.
    ASSERT_EQ(sel.DeniedDevices().size(), 1u);
    EXPECT_EQ(sel.DeniedDevices()[0].DevicePath, sim->path(0));
    backend->setOpenError(sim->path(0), hid::OpenError::None);
    EXPECT_TRUE(sel.Open());
    // A successful Open clears the denied list.
    EXPECT_TRUE(sel.DeniedDevices().empty());
}

TEST_F(SelectorTest, PreferredPathSkipsTheChoice) {
    sim->plug(QStringLiteral("cp2110*2"));
    TDeviceSelector sel(handoff);
    bool asked = false;
    sel.SetChooser([&](int, bool, const TDeviceLister&) {
        asked = true;
        return QString();
    });
    // A preferred path that is plugged opens directly, even with two candidates.
    sel.SetPreferredPath(sim->path(1));
    ASSERT_TRUE(sel.Open());
    EXPECT_FALSE(asked);
    EXPECT_EQ(sel.ActiveDevice().DevicePath, sim->path(1));
    sel.Close();
    sel.SetPreferredPath(QStringLiteral("sim:gone"));
    // A preferred path that matches no bridge makes Open fail.
    EXPECT_FALSE(sel.Open());
}

} // namespace
