// SPDX-License-Identifier: GPL-3.0-or-later
// The real window over simulated bridges and meters: choosing a bridge, polling, keys,
// disconnecting, unplugging and reconnecting, all through the real device selector.
#include "cli.h"
#include "commandmanager.h"
#include "deviceselectdialog.h"
#include "deviceselector.h"
#include "devicetypes.h"
#include "handoff.h"
#include "mainwindow.h"
#include "poller.h"
#include "readingtable.h"
#include "replyassembler.h"
#include "simulation.h"

#include "framebuilders.h"
#include "links.h"
#include "modal.h"
#include "widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace km;
using km::test::child;
using km::test::kPollFrame;
using km::test::RecordingLink;

namespace {

constexpr int kWaitMs = 10000;

TFormDeviceSelect* openSelectDialog() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<TFormDeviceSelect*>(top); d && d->isVisible()) return d;
    return nullptr;
}

// The selection dialog goes to `onSelect`; any other modal window (a message) is recorded
// and closed.
struct ModalWatch : km::test::ModalWatch {
    std::function<void(TFormDeviceSelect&)> onSelect;
    int selectDialogs = 0;

    ModalWatch() {
        answer = [this](QWidget& modal) {
            auto* d = qobject_cast<TFormDeviceSelect*>(&modal);
            if (d) select(d);
            return d != nullptr;
        };
    }

private:
    void select(TFormDeviceSelect* d) {
        ASSERT_EQ(d, openSelectDialog());
        ++selectDialogs;
        if (onSelect) onSelect(*d);
        if (d->isVisible()) d->reject();
    }
};

// Runs the event loop (so hand-offs are served at once) until the condition holds;
// false after a generous time.
template <typename F> bool waitFor(F condition) {
    if (condition()) return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition()) loop.quit();
    });
    check.start(2);
    QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    return condition();
}

// The simulation first, the window after it: the window's devices must go before the backend.
class EndToEnd : public ::testing::Test {
protected:
    void start(const QString& bridges) {
        session = std::make_unique<SimulationSession>();
        QString error;
        ASSERT_TRUE(session->plug(bridges, &error)) << error.toStdString();
        w = std::make_unique<TfrmMain>(handoff);
        w->show();
    }
    void TearDown() override {
        w.reset();
        link.reset();
        session.reset();
    }
    sim::Simulation& simulation() { return session->simulation(); }
    QPushButton* connectButton() { return child<QPushButton>(*w, "btnConnect"); }
    QTimer* samplingTimer() { return child<QTimer>(*w, "timerInterval"); }
    void click() { QTest::mouseClick(connectButton(), Qt::LeftButton); }
    bool connectedState() {
        return connectButton()->isChecked() && connectButton()->text() == QStringLiteral("Disconnection") &&
               child(*w, "pnlCmd")->isEnabled() && samplingTimer()->isActive();
    }
    bool disconnectedState() {
        return !connectButton()->isChecked() && connectButton()->text() == QStringLiteral("Connection") &&
               !child(*w, "pnlCmd")->isEnabled() && !samplingTimer()->isActive() && !w->USB() &&
               !child(*w, "lcdUSB")->isVisibleTo(w.get());
    }

    Handoff handoff; // the composition root's: made first, gone last
    std::unique_ptr<SimulationSession> session;
    std::unique_ptr<RecordingLink> link;
    std::unique_ptr<TfrmMain> w;
};

} // namespace

TEST_F(EndToEnd, OneBridgeOfEitherKindOpensWithoutADialog) {
    for (auto [bridges, model] : {std::pair{"ch9329", DMCH9329}, std::pair{"cp2110", DMCP2110}}) {
        SCOPED_TRACE(bridges);
        start(QString::fromLatin1(bridges));
        ModalWatch watch;
        watch.run([&] { click(); });
        EXPECT_EQ(watch.selectDialogs, 0);
        EXPECT_TRUE(watch.messages.isEmpty()) << watch.messages.join('|').toStdString();
        EXPECT_TRUE(connectedState());
        EXPECT_EQ(w->DeviceLink()->ActiveDevice().Model, model);
        EXPECT_EQ(w->DeviceLink()->ActiveDevice().DevicePath, simulation().path(0));
        TearDown();
    }
}

// Two bridges: the dialog as designed, filled for the kinds present.
TEST_F(EndToEnd, SeveralBridgesAskWhichOne) {
    struct Case {
        const char* bridges;
        bool modelEnabled;
        int initialModel;
        int pickModel; // switched to before OK; -1: cancel
        size_t expectOpened;
    };
    const Case cases[] = {
        {"ch9329,cp2110", true, 0, 1, 1}, // the CP2110 chosen by switching the model
        {"ch9329,cp2110", true, 0, 0, 0},
        {"cp2110*2", false, 1, 1, 0},  // the first is selected
        {"ch9329*2", false, 0, -1, 0}, // cancelled: nothing opens, the usual message
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bridges) + " pick " + std::to_string(c.pickModel));
        start(QString::fromLatin1(c.bridges));
        ModalWatch watch;
        watch.onSelect = [&](TFormDeviceSelect& d) {
            EXPECT_EQ(d.windowTitle(), QStringLiteral("Device List"));
            EXPECT_EQ(d.size(), QSize(437, 134));
            EXPECT_EQ(d.lbl1->text(), QStringLiteral("IC:"));
            EXPECT_EQ(d.lbl2->text(), QStringLiteral("Devies:"));
            EXPECT_EQ(d.btnOK->text(), QStringLiteral("OK"));
            EXPECT_EQ(d.btnCancel->text(), QStringLiteral("Cancel"));
            ASSERT_EQ(d.cbbModel->count(), 2);
            EXPECT_EQ(d.cbbModel->itemText(0), QStringLiteral("CH9329"));
            EXPECT_EQ(d.cbbModel->itemText(1), QStringLiteral("CP2110"));
            EXPECT_EQ(d.cbbModel->isEnabled(), c.modelEnabled);
            EXPECT_EQ(d.cbbModel->currentIndex(), c.initialModel);
            if (c.pickModel < 0) {
                d.btnCancel->click();
                return;
            }
            if (c.pickModel != d.cbbModel->currentIndex()) {
                QTest::keyClick(d.cbbModel,
                                c.pickModel > d.cbbModel->currentIndex() ? Qt::Key_Down : Qt::Key_Up);
                ASSERT_EQ(d.cbbModel->currentIndex(), c.pickModel);
            }
            const sim::BridgeKind kind = c.pickModel == 0 ? sim::BridgeKind::CH9329 : sim::BridgeKind::CP2110;
            QStringList expected;
            for (size_t i = 0; i < simulation().count(); ++i)
                if (simulation().kind(i) == kind) expected << simulation().path(i);
            QStringList listed;
            for (int i = 0; i < d.cbbDevs->count(); ++i)
                listed << d.cbbDevs->itemText(i);
            EXPECT_EQ(listed, expected);
            EXPECT_EQ(d.cbbDevs->currentIndex(), 0);
            d.btnOK->click();
        };
        watch.run([&] { click(); });
        EXPECT_EQ(watch.selectDialogs, 1);
        if (c.pickModel < 0) {
            EXPECT_EQ(watch.messages,
                      QStringList{QStringLiteral(
                          "No device found.  Please ensure that you have proper USB connection.")});
            EXPECT_TRUE(disconnectedState());
        } else {
            EXPECT_TRUE(watch.messages.isEmpty()) << watch.messages.join('|').toStdString();
            EXPECT_TRUE(connectedState());
            EXPECT_EQ(w->DeviceLink()->ActiveDevice().DevicePath, simulation().path(c.expectOpened));
        }
        TearDown();
    }
}

class EndToEndBridge : public EndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(EndToEndBridge, PollKeysDisconnectAndResume) {
    start(QString::fromLatin1(GetParam()));
    link = std::make_unique<RecordingLink>(*w->DeviceSelector());
    w->SetDeviceLink(link.get());
    sim::VirtualMeter& meter = simulation().meter(0);
    TCommandManager* manager = w->CommandManager();

    click();
    ASSERT_TRUE(connectedState());
    // Nothing goes out at the click: the first poll waits for one sampling interval.
    QCoreApplication::processEvents();
    EXPECT_EQ(meter.counters().polls, 0u);
    EXPECT_TRUE(link->writes.empty());
    ASSERT_TRUE(waitFor([&] { return meter.counters().polls >= 1; }));
    EXPECT_EQ(link->writes.front(), kPollFrame);

    samplingTimer()->setInterval(50);
    ASSERT_TRUE(waitFor([&] { return w->cds1->recordCount() >= 3; }));
    EXPECT_TRUE(w->USB());
    EXPECT_TRUE(child(*w, "lcdUSB")->isVisibleTo(w.get()));
    EXPECT_FALSE(w->cds1->text(2, TReadingTable::aMValue).trimmed().isEmpty());
    EXPECT_EQ(w->cds1->text(2, TReadingTable::aNO), QStringLiteral("3"));

    // One click, one key frame at the meter: acknowledged, so never sent again.
    meter.resetCounters();
    child<QPushButton>(*w, "btnLight")->click();
    ASSERT_TRUE(waitFor([&] { return meter.counters().keys == 1; }));
    const uint64_t pollsAfterKey = meter.counters().polls;
    ASSERT_TRUE(waitFor([&] { return meter.counters().polls >= pollsAfterKey + 5; }));
    EXPECT_EQ(meter.counters().keys, 1u);
    EXPECT_EQ(meter.counters().naks, 0u);

    // Two presses within one poll: both reach the meter, none lost to the other.
    meter.resetCounters();
    child<QPushButton>(*w, "btnLight")->click();
    child<QPushButton>(*w, "btnLight")->click();
    ASSERT_TRUE(waitFor([&] { return meter.counters().keys == 2; })) << meter.counters().keys;
    const uint64_t pollsAfterKeys = meter.counters().polls;
    ASSERT_TRUE(waitFor([&] { return meter.counters().polls >= pollsAfterKeys + 3; }));
    EXPECT_EQ(meter.counters().keys, 2u);

    // Let the queue run dry and tick no more, so only the frame queued below is waiting.
    samplingTimer()->setInterval(60 * 60 * 1000);
    ASSERT_TRUE(waitFor([&] { return manager->Count() == 0 && w->Assembler()->RecStr().isEmpty(); }));

    // "Disconnection": back to the start state, no message.
    ModalWatch watch;
    watch.run([&] { click(); });
    EXPECT_TRUE(watch.messages.isEmpty());
    EXPECT_TRUE(disconnectedState());
    EXPECT_FALSE(w->DeviceLink()->Actived());
    const qsizetype rows = w->cds1->recordCount();

    // A frame queued while disconnected waits for the same manager and goes out first.
    w->Poller()->KeyClick(15);
    w->Poller()->Tick();
    ASSERT_EQ(manager->Count(), 1);
    link->writes.clear();
    meter.resetCounters();
    watch.run([&] { click(); });
    EXPECT_TRUE(watch.messages.isEmpty());
    ASSERT_TRUE(connectedState());
    EXPECT_EQ(w->CommandManager(), manager);
    samplingTimer()->setInterval(50);
    ASSERT_TRUE(waitFor([&] { return meter.counters().polls >= 2; }));
    ASSERT_FALSE(link->writes.empty());
    // LIGHT's key frame, before any poll.
    EXPECT_EQ(link->writes.front(), (std::vector<uint8_t>{0xAB, 0xCD, 0x07, 0x30, 0x0F, 0x01, 0xBE}));
    // Acknowledged at once, so written once, even straight after opening.
    EXPECT_EQ(meter.counters().keys, 1u);
    ASSERT_TRUE(waitFor([&] { return w->cds1->recordCount() > rows; }));

    // Pulled out: the same disconnected state, silently; the rows stay.
    watch.run([&] {
        simulation().unplug(0);
        ASSERT_TRUE(waitFor([&] { return !connectButton()->isChecked(); }));
    });
    EXPECT_TRUE(watch.messages.isEmpty());
    EXPECT_TRUE(disconnectedState());
    EXPECT_GT(w->cds1->recordCount(), rows);

    // Plugged in again: a fresh choice opens it.
    simulation().replug(0);
    watch.run([&] { click(); });
    EXPECT_TRUE(watch.messages.isEmpty());
    EXPECT_TRUE(connectedState());
    const uint64_t polls = meter.counters().polls;
    ASSERT_TRUE(waitFor([&] { return meter.counters().polls > polls; }));
}

INSTANTIATE_TEST_SUITE_P(Bridges, EndToEndBridge, ::testing::Values("cp2110", "ch9329"));
