// SPDX-License-Identifier: GPL-3.0-or-later
// A window bound to one bridge (km305 --device PATH): no selection dialog, and a second
// window on the same bridge is told that another km305 holds it, and does not poll.
#include "alignededit.h"
#include "bridgehold.h"
#include "deviceselector.h"
#include "handoff.h"
#include "lcdpanel.h"
#include "mainwindow.h"
#include "readingtable.h"
#include "simbackend.h"
#include "simulation.h"

#include "modal.h"
#include "widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <iterator>

using namespace km;
using km::test::child;
using km::test::ModalAnswer;

namespace {

class BoundWindow : public ::testing::Test {
protected:
    void SetUp() override {
        hid::setBackend(&backend);
        // Two bridges: a window not bound to one would ask which.
        ASSERT_TRUE(simulation.plug(QStringLiteral("cp2110*2")));
    }
    void TearDown() override { hid::setBackend(nullptr); }
    // The serial the bridge at path reports, as a listing of the bridges tells it.
    QString serialAt(TfrmMain& w, const QString& path) {
        for (const THIDDeviceInfo& d : w.DeviceSelector()->GetDevices(DMCP2110))
            if (d.DevicePath == path) return d.SerialNumber;
        return {};
    }

    Handoff handoff;
    hid::SimulatedBackend backend;
    sim::Simulation simulation{backend};
};

} // namespace

TEST_F(BoundWindow, ConnectsToItsBridgeWithoutAskingAndASecondWindowIsRefused) {
    const QString path = simulation.path(1); // not the first: the choice is the path's, not luck's
    TfrmMain first(handoff);
    first.SetDevicePath(path);
    first.show();
    // Two windows side by side are told apart by the bridge's kind, serial and path.
    const QString serial = serialAt(first, path);
    ASSERT_FALSE(serial.isEmpty());
    EXPECT_TRUE(first.windowTitle().endsWith(QStringLiteral(" - CP2110 %1 - %2").arg(serial, path)))
        << first.windowTitle().toStdString();

    ModalAnswer noDialog;
    noDialog.armIfAny();
    first.btnConnectClick(); // what km305 --device does once the window is up
    QCoreApplication::processEvents();
    EXPECT_TRUE(noDialog.className.isEmpty()) << "a modal window came: " << noDialog.className.toStdString();
    ASSERT_TRUE(first.Session().Connected());
    EXPECT_EQ(first.DeviceLink()->ActiveDevice().DevicePath, path);
    child<QTimer>(first, "timerInterval")->setInterval(20);
    QSignalSpy rows(first.cds1, &QAbstractItemModel::rowsInserted);
    ASSERT_TRUE(rows.wait(10000));

    TfrmMain second(handoff);
    second.SetDevicePath(path);
    second.show();
    ModalAnswer message;
    message.arm();
    second.btnConnectClick();
    EXPECT_EQ(message.className, QStringLiteral("km::TMessageForm")) << message.className.toStdString();
    EXPECT_TRUE(message.said(hid::HeldMessage(path))) << message.texts.join('|').toStdString();
    EXPECT_FALSE(second.Session().Connected());
    EXPECT_FALSE(child<QTimer>(second, "timerInterval")->isActive()) << "a refused window does not poll";
    EXPECT_EQ(second.DeviceSelector()->Device(), nullptr);
    EXPECT_FALSE(child<QPushButton>(second, "btnConnect")->isChecked());
    EXPECT_EQ(child<QPushButton>(second, "btnConnect")->text(), QStringLiteral("Connection"));
    EXPECT_FALSE(child(second, "pnlCmd")->isEnabled());
    EXPECT_TRUE(first.Session().Connected()) << "the first window is left alone";

    // Once the first lets go, the second's Connection opens that bridge.
    first.btnConnectClick(); // "Disconnection"
    ASSERT_FALSE(first.Session().Connected());
    ModalAnswer none;
    none.armIfAny();
    second.btnConnectClick();
    QCoreApplication::processEvents();
    EXPECT_TRUE(none.className.isEmpty()) << none.className.toStdString();
    EXPECT_TRUE(second.Session().Connected());
    EXPECT_EQ(second.DeviceLink()->ActiveDevice().DevicePath, path);
}

TEST_F(BoundWindow, APathThatIsNotABridgeGivesTheUsualMessageNamingIt) {
    const struct {
        const char* name;
        QString path;
        QStringList said;
    } cases[] = {
        {"unknown",
         QStringLiteral("/dev/hidraw42"),
         {QStringLiteral("No device found."), QStringLiteral("/dev/hidraw42 is not a bridge present now")}},
        {"pulled out",
         simulation.path(0),
         {QStringLiteral("No device found."),
          simulation.path(0) + QStringLiteral(" is not a bridge present now")}},
    };
    simulation.unplug(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TfrmMain w(handoff);
        w.SetDevicePath(c.path);
        w.show();
        ModalAnswer message;
        message.arm();
        w.btnConnectClick();
        EXPECT_EQ(message.className, QStringLiteral("km::TMessageForm"));
        for (const QString& part : c.said)
            EXPECT_TRUE(message.said(part))
                << part.toStdString() << " in " << message.texts.join('|').toStdString();
        EXPECT_FALSE(w.Session().Connected());
        EXPECT_TRUE(w.isVisible()) << "the window stays, as without a meter";
    }
}

// When the link closes, the connection bar says which bridge went and when (pulled out: as an
// alert), no box asks anything, and the panel keeps the last reading, faded, as no longer live.
TEST_F(BoundWindow, AClosedLinkIsToldBesideTheButtonAndThePanelFades) {
    const struct {
        const char* name;
        bool pull; // pulled out; otherwise the user's "Disconnection"
        const char* word;
    } cases[] = {{"pulled out", true, "removed"}, {"disconnected by the user", false, "disconnected"}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const QString path = simulation.path(i);
        TfrmMain w(handoff);
        w.SetDevicePath(path);
        w.show();
        w.btnConnectClick();
        ASSERT_TRUE(w.Session().Connected());
        const QString bridge = QStringLiteral("CP2110 ") + serialAt(w, path);
        auto* state = w.LinkStateLabel();
        EXPECT_TRUE(state->text().startsWith(bridge + QStringLiteral(" connected at ")))
            << state->text().toStdString();
        child<QTimer>(w, "timerInterval")->setInterval(20);
        QSignalSpy rows(w.cds1, &QAbstractItemModel::rowsInserted);
        ASSERT_TRUE(rows.wait(10000));
        auto* lcd = child<TLcdPanel>(w, "pnlLcd");
        auto* digits = child<TCEdit>(w, "lcdMDisp");
        EXPECT_TRUE(lcd->Live());
        const QColor lit = digits->palette().color(QPalette::Text);
        const QString shown = digits->text();

        QSignalSpy removed(&w.Session(), &MeterSession::removed);
        if (c.pull) {
            simulation.unplug(i);
            if (removed.isEmpty()) {
                ASSERT_TRUE(removed.wait(10000));
            }
        } else {
            w.btnConnectClick(); // "Disconnection"
        }
        EXPECT_FALSE(w.Session().Connected());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr); // told, not asked
        const QRegularExpression said(QRegularExpression::anchoredPattern(
            QRegularExpression::escape(bridge) +
            QStringLiteral(" %1 at \\d\\d:\\d\\d:\\d\\d").arg(QLatin1String(c.word))));
        EXPECT_TRUE(said.match(state->text()).hasMatch()) << state->text().toStdString();
        EXPECT_TRUE(state->isVisible());
        EXPECT_EQ(static_cast<StatusLabel*>(state)->alert(), c.pull);
        EXPECT_FALSE(lcd->Live());
        EXPECT_EQ(digits->text(), shown) << "the last reading stays";
        EXPECT_LT(digits->palette().color(QPalette::Text).alpha(), lit.alpha()) << "drawn faded";
        auto* unit = child<QLabel>(w, "lcdUnit");
        EXPECT_LT(unit->palette().color(unit->foregroundRole()).alpha(), 255) << "its marks too";
    }
}
