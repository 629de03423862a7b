// SPDX-License-Identifier: GPL-3.0-or-later
// The Connection button, the opened and closed handlers and the log tool bar, with a fake
// link and, end to end, with a simulated bridge and meter.
#include "detachedlogwindow.h"
#include "devicetypes.h"
#include "handoff.h"
#include "mainwindow.h"
#include "readingtable.h"
#include "simbackend.h"
#include "simulation.h"
#include "virtualmeter.h"

#include "framebuilders.h"
#include "links.h"
#include "modal.h"
#include "widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

using namespace km;
using km::test::child;
using km::test::ModalAnswer;

namespace {

// Takes writes and line settings, and reports both failed, as with no device.
class FakeLink : public km::test::HandLink {
public:
    // Both results start false, so every write and every line-settings attempt reports failure;
    // the tests that need the line set change configResult themselves before connecting.
    FakeLink() {
        writeResult = false;
        configResult = false;
    }
};

// SetUp shows the window and hands it the fake link before any test clicks, so each test starts
// disconnected with the fake link in place.
class Connection : public ::testing::Test {
protected:
    void SetUp() override {
        w.show();
        w.SetDeviceLink(&link);
    }
    // btnConnect is checkable: the same click opens the link when it is unchecked and closes it
    // when it is checked, which is why a second call means "Disconnection".
    void connectLink() { QTest::mouseClick(child<QPushButton>(w, "btnConnect"), Qt::LeftButton); }
    Handoff handoff;
    FakeLink link;
    // Declared last, so it is destroyed first, while the fake link it points to still exists.
    TfrmMain w{handoff};
};

} // namespace

TEST_F(Connection, OpenedAndClosedStates) {
    auto* button = child<QPushButton>(w, "btnConnect");
    auto* sampling = child<QTimer>(w, "timerInterval");
    connectLink();
    EXPECT_TRUE(button->isChecked());
    EXPECT_EQ(button->text(), QStringLiteral("Disconnection"));
    EXPECT_TRUE(child(w, "pnlCmd")->isEnabled());
    EXPECT_TRUE(sampling->isActive());
    // 19200 is the baud rate, the same figure the refusal message below quotes.
    EXPECT_EQ(link.config, (std::array<uint32_t, 3>{19200, 100, 100}));
    EXPECT_TRUE(link.writes.empty()); // the first poll comes one interval later

    // One tick: the poll goes to the link through the transmit thread.
    sampling->setInterval(1);
    // The spy is made before the wait so the written signal from the first tick, one millisecond
    // later, cannot be missed; wait(5000) runs the event loop for up to five seconds.
    QSignalSpy written(&link, &FakeLink::written);
    ASSERT_TRUE(written.wait(5000));
    EXPECT_EQ(link.writes.front(), km::test::kPollFrame);

    // The USB indicator is set on before disconnecting so that its being hidden afterwards shows
    // the disconnection cleared it.
    w.SetUSB(true);
    connectLink(); // "Disconnection"
    EXPECT_EQ(link.closes, 1);
    EXPECT_FALSE(button->isChecked());
    EXPECT_EQ(button->text(), QStringLiteral("Connection"));
    EXPECT_FALSE(child(w, "lcdUSB")->isVisibleTo(&w));
    EXPECT_FALSE(child(w, "pnlCmd")->isEnabled());
    EXPECT_FALSE(sampling->isActive());
}

// The first 10 of the 23 bytes end before the frame does; if the opened handler kept them, they
// would be joined to the full frame fed after reconnecting and no single reading would come out.
TEST_F(Connection, APartialFrameFromTheLastLinkIsForgottenWhenTheNextOpens) {
    // A display frame reading "0.1234", cut off by a disconnection after 10 bytes.
    const std::vector<uint8_t> frame{0xAB, 0xCD, 0x17, 0x00, '4', '3', '2',  '1', '.', '0', 0, 0,
                                     0,    0,    0x01, 0x01, 0,   0,   0x06, 0,   0,   0,   0};
    connectLink();
    link.readyRead(frame.data(), 10);
    connectLink(); // "Disconnection"
    connectLink(); // a new link
    // Counting from here makes the check independent of anything logged before the reconnect.
    const qsizetype before = w.cds1->recordCount();
    link.readyRead(frame.data(), uint32_t(frame.size()));
    ASSERT_EQ(w.cds1->recordCount(), before + 1);
    EXPECT_EQ(w.cds1->text(before, TReadingTable::aMValue), QStringLiteral("0.1234"));
    EXPECT_EQ(w.MainDisp(), QStringLiteral("0.1234"));
}

TEST_F(Connection, ALinkThatRefusesItsSettingsSaysSoNotMeterSilent) {
    const QString refused = QStringLiteral("did not take the line settings (19200 baud)");
    auto* state = child<QLabel>(w, "lblLinkState");
    auto* silent = child<QLabel>(w, "lblMeterSilent");
    auto* sampling = child<QTimer>(w, "timerInterval");
    // The constructor already set this; it is repeated so the case under test stays visible in the
    // test.
    link.configResult = false;
    connectLink();
    EXPECT_TRUE(child<QPushButton>(w, "btnConnect")->isChecked()) << "the link is open";
    EXPECT_FALSE(w.Session().LinkConfigured());
    EXPECT_TRUE(state->text().startsWith(QStringLiteral("The bridge ") + refused))
        << state->text().toStdString();
    // The refusal is shown on the label only; no modal dialog is left waiting for an answer.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr); // told, not asked

    // The polls then go unanswered: the cause named is still the link, not the meter.
    sampling->setInterval(1);
    // qWaitFor keeps the event loop running, so the 1 ms ticks and their unanswered polls go on
    // until the silent label appears or five seconds pass.
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent->isVisible(); }, 5000));
    EXPECT_TRUE(silent->toolTip().contains(refused)) << silent->toolTip().toStdString();
    EXPECT_FALSE(silent->toolTip().contains(QStringLiteral("meter silent")));
    // Stopping the timer keeps further polls from running into the reconnection below.
    sampling->stop();

    // A link that takes them: the usual line.
    connectLink(); // "Disconnection"
    // Set between the closing and the reopening click, so only the second opening sees a link that
    // takes the settings.
    link.configResult = true;
    connectLink();
    EXPECT_TRUE(w.Session().LinkConfigured());
    EXPECT_TRUE(state->text().contains(QStringLiteral("connected at"))) << state->text().toStdString();
}

TEST_F(Connection, ASilentMeterIsShownUntilTheNextFrame) {
    const std::vector<uint8_t> frame{0xAB, 0xCD, 0x17, 0x00, '4', '3', '2',  '1', '.', '0', 0, 0,
                                     0,    0,    0x01, 0x01, 0,   0,   0x06, 0,   0,   0,   0};
    auto* silent = child<QLabel>(w, "lblMeterSilent");
    auto* sampling = child<QTimer>(w, "timerInterval");
    // With the line settings accepted, the only explanation left for unanswered polls is the
    // meter, and the tooltip must say "meter silent".
    link.configResult = true; // the line is set; only the meter is quiet
    connectLink();
    EXPECT_FALSE(silent->isVisible());
    sampling->setInterval(1); // the fake link never answers
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent->isVisible(); }, 5000));
    EXPECT_TRUE(silent->toolTip().contains(QStringLiteral("meter silent")));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr); // told, not asked
    sampling->stop();

    // Checked straight after the call with no waiting: a complete frame hides the label and
    // updates the display within readyRead itself.
    link.readyRead(frame.data(), uint32_t(frame.size()));
    EXPECT_FALSE(silent->isVisible());
    EXPECT_EQ(w.MainDisp(), QStringLiteral("0.1234"));

    // Silent again, then disconnected: nothing is left standing for the next link.
    sampling->start();
    // The timer restarts with the 1 ms interval still set; the label has to be showing again so
    // the disconnection below can be seen to clear it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return silent->isVisible(); }, 5000));
    connectLink(); // "Disconnection"
    EXPECT_FALSE(silent->isVisible());
}

// The armed answer presses OK on the message box; opens equal to 1 shows that one failed attempt
// gives one attempt and one message, with nothing written.
TEST_F(Connection, FailedOpenSaysSoOnce) {
    link.openable = false;
    ModalAnswer answer;
    answer.arm(QStringLiteral("OK"));
    connectLink();
    EXPECT_EQ(link.opens, 1);
    EXPECT_TRUE(answer.texts.contains(
        QStringLiteral("No device found.  Please ensure that you have proper USB connection.")));
    EXPECT_EQ(child<QPushButton>(w, "btnConnect")->text(), QStringLiteral("Connection"));
    EXPECT_FALSE(child<QPushButton>(w, "btnConnect")->isChecked());
    EXPECT_FALSE(child(w, "pnlCmd")->isEnabled());
    EXPECT_TRUE(link.writes.empty());
}

// The window is built on the heap so it can be destroyed while the link still exists; OpenLink is
// called directly, without a click or a shown window.
TEST(ConnectionLifetime, ClosingTheWindowClosesTheLinkFirst) {
    for (bool connected : {true, false}) {
        Handoff handoff;
        FakeLink link;
        auto w = std::make_unique<TfrmMain>(handoff);
        w->SetDeviceLink(&link);
        if (connected) {
            ASSERT_TRUE(w->OpenLink());
        }
        w.reset();
        // One close only for the opened link; destroying a window whose link was never opened must
        // not close it.
        EXPECT_EQ(link.closes, connected ? 1 : 0);
    }
}

// btnRecordNew asks before clearing: "No" keeps all three rows, "Yes" empties the table, and
// numbering then starts again at 1.
TEST_F(Connection, ClearAsksFirst) {
    for (int i = 0; i < 3; ++i)
        w.AppendReading();
    ASSERT_EQ(w.cds1->recordCount(), 3);
    ModalAnswer no;
    no.arm(QStringLiteral("No"));
    QTest::mouseClick(child<QAbstractButton>(w, "btnRecordNew"), Qt::LeftButton);
    EXPECT_TRUE(no.texts.contains(QStringLiteral("Are you sure that you want to delete this record?")));
    EXPECT_EQ(w.cds1->recordCount(), 3);
    ModalAnswer yes;
    yes.arm(QStringLiteral("Yes"));
    QTest::mouseClick(child<QAbstractButton>(w, "btnRecordNew"), Qt::LeftButton);
    EXPECT_EQ(w.cds1->recordCount(), 0);
    w.AppendReading();
    EXPECT_EQ(w.cds1->text(0, TReadingTable::aNO), QStringLiteral("1"));
}

// moveSection(4, 0) moves the logical SubValue column to the first visual position; the saved
// header line must follow the visual order, tab-separated and ending in CRLF.
TEST_F(Connection, SaveFollowsTheDraggedTitlesAndOpenAppends) {
    QTemporaryDir dir;
    w.SetMainDisp(QStringLiteral(" 1.000"));
    w.AppendReading();
    auto* header = child<QTableView>(w, "DBGrid1")->horizontalHeader();
    header->moveSection(4, 0); // SubValue dragged to the front
    const QString file = dir.filePath(QStringLiteral("run1.csv"));
    ModalAnswer saved;
    saved.arm(QStringLiteral("OK"));
    w.DBToFiles(file);
    // DBToFiles adds ".xls" to the name it is given, so the file written and the success message
    // both carry it.
    const QString written = file + QStringLiteral(".xls");
    EXPECT_TRUE(saved.texts.contains(QStringLiteral("Save table to specified file: ") + written +
                                     QStringLiteral(" Scuss!")));
    QFile f(written);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readLine(), QByteArray("SubValue\tNO\tTime\tMainValue\tMainUnit\r\n"));
    f.close();

    // AnyToCds appends the file's row after the one already logged, so there are two rows; the
    // leading space of " 1.000" is gone in the loaded value, and the grid moves to the appended
    // row.
    w.AnyToCds(written);
    ASSERT_EQ(w.cds1->recordCount(), 2);
    EXPECT_EQ(w.cds1->text(1, TReadingTable::aMValue), QStringLiteral("1.000"));
    EXPECT_EQ(child<QTableView>(w, "DBGrid1")->currentIndex().row(), 1);
}

TEST_F(Connection, DetachedLogComesBackInPlace) {
    auto* grid = child<QTableView>(w, "DBGrid1");
    auto* panel = child(w, "Panel4");
    // A user width is set first so the test can tell the 60 used while detached from the 70
    // restored afterwards.
    grid->setColumnWidth(0, 70); // dragged by the user
    bool sawDetached = false;
    // The queued call runs while the click on btnRecordFly has not yet returned, with the panel in
    // the detached container; clicking btnGridZoomout there reattaches the panel and lets that
    // click return.
    QTimer::singleShot(0, [&] {
        ASSERT_NE(frmSuperContainer(), nullptr);
        sawDetached = panel->window() == frmSuperContainer() && grid->columnWidth(0) == 60 &&
                      child(*panel, "btnGridZoomout")->isVisibleTo(panel) &&
                      child(*panel, "btnRecordFly")->isHidden();
        w.AppendReading(); // readings keep coming in while detached
        QTest::mouseClick(child<QAbstractButton>(*panel, "btnGridZoomout"), Qt::LeftButton);
    });
    QTest::mouseClick(child<QAbstractButton>(w, "btnRecordFly"), Qt::LeftButton);
    EXPECT_TRUE(sawDetached);
    EXPECT_EQ(frmSuperContainer(), nullptr);
    EXPECT_EQ(panel->parentWidget(), child(w, "Panel1"));
    EXPECT_EQ(panel->geometry(), QRect(0, 312, 598, 277));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(grid->columnWidth(0), 70);
    EXPECT_TRUE(child(w, "btnRecordFly")->isVisible());
    EXPECT_TRUE(child(w, "btnGridZoomout")->isHidden());
    EXPECT_EQ(w.cds1->recordCount(), 1);
}

TEST_F(Connection, PrintShowsAPreview) {
    w.AppendReading();
    ModalAnswer preview;
    // A button name that matches nothing makes the answer close the dialog instead of pressing a
    // button in it.
    preview.arm(QStringLiteral("no such button")); // closes it
    QTest::mouseClick(child<QAbstractButton>(w, "btnRecordPrint"), Qt::LeftButton);
    // Without a preview the click returns at once, before anything ran the answer.
    ASSERT_TRUE(preview.waitAnswered()) << "nothing ran the answer";
    EXPECT_EQ(preview.className, QStringLiteral("km::TPrintPreview"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// End to end: a simulated CP2110 with its meter behind the real device selector.
TEST(ConnectionSimulated, ReadingsArriveAndAreLogged) {
    Handoff handoff;
    hid::SimulatedBackend backend;
    // The simulated backend is installed for the whole process; the inner block ensures the window
    // and the simulation are destroyed before it is removed below.
    hid::setBackend(&backend);
    {
        sim::Simulation simulation(backend);
        ASSERT_TRUE(simulation.plug(QStringLiteral("cp2110")));
        TfrmMain w(handoff);
        w.show();
        QTest::mouseClick(child<QPushButton>(w, "btnConnect"), Qt::LeftButton);
        ASSERT_EQ(child<QPushButton>(w, "btnConnect")->text(), QStringLiteral("Disconnection"));
        // A 50 ms interval speeds up polling; the rowsInserted spy then waits up to ten seconds
        // for the first logged reading.
        child<QTimer>(w, "timerInterval")->setInterval(50);
        QSignalSpy rows(w.cds1, &QAbstractItemModel::rowsInserted);
        ASSERT_TRUE(rows.wait(10000));
        EXPECT_FALSE(w.MainDisp().trimmed().isEmpty());
        EXPECT_TRUE(w.USB());
        EXPECT_EQ(w.cds1->text(0, TReadingTable::aNO), QStringLiteral("1"));
        EXPECT_FALSE(w.cds1->text(0, TReadingTable::aMValue).trimmed().isEmpty());

        simulation.unplug(0); // pulled out: back to the disconnected state, no message
        QSignalSpy closed(child<QPushButton>(w, "btnConnect"), &QAbstractButton::toggled);
        // The close may already have happened inside unplug, before the spy existed, in which case
        // toggled would never arrive; the wait is only made while the button is still checked.
        if (child<QPushButton>(w, "btnConnect")->isChecked()) {
            ASSERT_TRUE(closed.wait(5000));
        }
        EXPECT_EQ(child<QPushButton>(w, "btnConnect")->text(), QStringLiteral("Connection"));
        EXPECT_FALSE(w.USB());
        EXPECT_FALSE(child(w, "pnlCmd")->isEnabled());
    }
    hid::setBackend(nullptr);
}

// Each key button pressed in the window, over the simulated bridge: the meter on the far side
// of the wire acts on that key (by its own key handling), and on no other.
TEST(ConnectionSimulated, EachKeyButtonMakesTheMeterActOnItsKey) {
    using Panel = sim::VirtualMeter::Panel;
    // One button under test, the buttons pressed first to reach the state it acts in, and a check
    // on the meter's panel afterwards.
    struct Case {
        const char* button;
        std::vector<const char*> before; // buttons pressed first, to reach the state that shows it
        std::function<bool(const Panel&)> acted;
    };
    const Case cases[] = {
        {"btnLight", {}, [](const Panel& p) { return p.backlight; }},
        {"btnSave2", {}, [](const Panel& p) { return p.memory && !p.loadNo; }},
        {"btnRead", {"btnSave2"}, [](const Panel& p) { return p.loadNo; }},
        {"btnClear", {"btnSave2"}, [](const Panel& p) { return !p.memory; }},
        {"btnInd", {}, [](const Panel& p) { return p.ind && !p.ft; }},
        {"btnFt", {}, [](const Panel& p) { return p.ft && !p.ind; }},
        {"btnSetup", {}, [](const Panel& p) { return p.set && p.high; }},
        {"btnOhm", {}, [](const Panel& p) { return !p.autoRange; }},
        {"btnStart", {}, [](const Panel& p) { return p.hold && !p.start; }},
        {"btnZero", {}, [](const Panel& p) { return p.zero; }},
        {"btnComp", {}, [](const Panel& p) { return p.comp; }},
        {"btnRight", {"btnSetup"}, [](const Panel& p) { return p.set && p.low && !p.high; }},
        {"btnLeft", {"btnSetup", "btnRight"}, [](const Panel& p) { return p.set && p.high && !p.low; }},
        // The HI limit starts at 0.13 on the auto range's 2 mOhm (1 % steps).
        {"btnUp", {"btnSetup"}, [](const Panel& p) { return p.set && p.sub == "0.15"; }},
        {"btnDownd", {"btnSetup"}, [](const Panel& p) { return p.set && p.sub == "0.11"; }},
    };
    // The handoff and backend are shared by all cases, while each case gets a fresh simulation and
    // window, the window declared after the simulation so it is destroyed before it.
    Handoff handoff;
    hid::SimulatedBackend backend;
    hid::setBackend(&backend);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        sim::Simulation simulation(backend);
        ASSERT_TRUE(simulation.plug(QStringLiteral("cp2110")));
        TfrmMain w(handoff);
        w.show();
        QTest::mouseClick(child<QPushButton>(w, "btnConnect"), Qt::LeftButton);
        ASSERT_EQ(child<QPushButton>(w, "btnConnect")->text(), QStringLiteral("Disconnection"));
        child<QTimer>(w, "timerInterval")->setInterval(10);
        const sim::VirtualMeter& meter = simulation.meter(0);
        // Each press waits until the meter's key count equals the running total, so every key
        // arrives before the next is sent; with "btnSetup" then "btnRight", btnLeft is sent only
        // once both earlier keys have been counted.
        uint64_t pressed = 0;
        std::vector<const char*> buttons = c.before;
        buttons.push_back(c.button);
        for (const char* name : buttons) {
            QTest::mouseClick(child<QPushButton>(w, name), Qt::LeftButton);
            ++pressed;
            ASSERT_TRUE(QTest::qWaitFor([&] { return meter.counters().keys == pressed; }, 5000)) << name;
        }
        const Panel p = meter.panel();
        // On failure the main and sub displays of the meter are printed to show what state it
        // reached.
        EXPECT_TRUE(c.acted(p)) << "main \"" << p.main << "\" sub \"" << p.sub << "\"";
        // Disconnecting here closes the link before the window and simulation are destroyed at the
        // end of the iteration.
        QTest::mouseClick(child<QPushButton>(w, "btnConnect"), Qt::LeftButton);
    }
    // Removed only after every case's window and simulation have gone.
    hid::setBackend(nullptr);
}
