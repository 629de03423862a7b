// A window bound to one bridge (km305 --device PATH): no selection dialog, and a second
// window on the same bridge is told that another km305 holds it, and does not poll.
#include "bridgehold.h"
#include "deviceselector.h"
#include "handoff.h"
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
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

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
    EXPECT_TRUE(first.windowTitle().endsWith(path)) << first.windowTitle().toStdString();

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
