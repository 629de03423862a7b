// SPDX-License-Identifier: GPL-3.0-or-later
// The window's rules for the person using it: dialogs that never outlive their work and close
// with Esc, an interval edit with the usual editing keys, a status line that says what happened,
// the limits' verdict in the grid and on the panel, and a name and role for every control.
#include "framebuilders.h"
#include "handoff.h"
#include "links.h"
#include "logarea.h"
#include "mainwindow.h"
#include "messagedialog.h"
#include "modal.h"
#include "printpreview.h"
#include "readingtable.h"
#include "trendwindow.h"
#include "widgets.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace km;
using km::test::child;
using km::test::readingFrame;

namespace {

void feed(TfrmMain& w, const QByteArray& bytes) {
    w.OnDeviceReadyRead(reinterpret_cast<const uint8_t*>(bytes.constData()), uint32_t(bytes.size()));
}

// A reading in Ohm ("1.00" and so on): the frame's Ohm mark on, no prefix.
void feedOhms(TfrmMain& w, const char* main6) {
    feed(w, readingFrame(main6, "    ", {0, 0, 0, 0, 0x04, 0, 0}));
}

class WindowRules : public ::testing::Test {
protected:
    void SetUp() override {
        w.show();
        QCoreApplication::processEvents();
    }
    Handoff handoff;
    TfrmMain w{handoff};
};

QList<QProgressDialog*> progressDialogs() {
    QList<QProgressDialog*> found;
    for (QWidget* top : QApplication::allWidgets())
        if (auto* d = qobject_cast<QProgressDialog*>(top)) found << d;
    return found;
}

} // namespace

// ---------------------------------------------------------------- dialogs

// The result of a save or load is said with no progress dialog left behind it, to come up
// later over the message (and take the keyboard). The message closes with Esc.
TEST_F(WindowRules, NoProgressDialogOutlivesASaveOrALoad) {
    for (int i = 0; i < 5; ++i)
        feedOhms(w, "  1.00");
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("log.txt"));
    for (const char* step : {"save", "load"}) {
        SCOPED_TRACE(step);
        bool seen = false;
        int alive = -1;
        km::test::onModal<QDialog>([&](QDialog& message) {
            seen = true;
            alive = int(progressDialogs().size());
            QTest::keyClick(&message, Qt::Key_Escape);
        });
        if (QByteArray(step) == "save") {
            w.DBToFiles(file);
        } else {
            // A load says something only when it leaves rows out: a file with a line it cannot read.
            QFile f(file);
            ASSERT_TRUE(f.open(QIODevice::Append));
            f.write("not a row\r\n");
            f.close();
            w.AnyToCds(file);
        }
        EXPECT_TRUE(seen);
        EXPECT_EQ(alive, 0);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr); // Esc closed the message
        EXPECT_TRUE(progressDialogs().isEmpty());
    }
}

// The print preview closes with Esc, and Tab reaches its tool bar.
TEST_F(WindowRules, PrintPreviewClosesWithEscAndItsToolBarTakesTab) {
    TReadingTable table;
    TPrintPreview preview(ReportRenderer(table, QDateTime::currentDateTime()), &w);
    preview.show();
    QList<QToolButton*> reachable;
    for (QToolButton* b : preview.findChildren<QToolButton*>())
        if (b->isVisibleTo(&preview) && (b->focusPolicy() & Qt::TabFocus)) reachable << b;
    // Qt lays out one action fewer on Windows (9) than on Linux (10); without the focus policy none is
    // reachable.
    EXPECT_GE(reachable.size(), 9);
    QTest::keyClick(&preview, Qt::Key_Escape);
    EXPECT_FALSE(preview.isVisible());
}

// ---------------------------------------------------------------- the interval edit

// Digits and backspace are all that is typed; select all, copy, cut, paste and undo work as
// in any edit (click, Ctrl+A, 2000 gives 2000, not 12000000).
TEST_F(WindowRules, IntervalEditKeepsTheEditingKeys) {
    auto* edit = child<QLineEdit>(w, "edtRecInterval");
    edit->setFocus();
    edit->setCursorPosition(0); // a click before the digits
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(edit, QStringLiteral("2000"));
    EXPECT_EQ(edit->text(), QStringLiteral("2000"));

    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(edit, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("2000"));
    QTest::keyClick(edit, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), QString());
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), QStringLiteral("2000"));
    QTest::keyClick(edit, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), QString());

    // Still no letters, and no control characters from other Ctrl keys.
    QTest::keyClicks(edit, QStringLiteral("3a-b0.00"));
    QTest::keyClick(edit, Qt::Key_B, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), QStringLiteral("3000"));
}

// A value refused or put back is said in the status line, and the link's state comes back.
TEST_F(WindowRules, RefusedOrCorrectedValuesAreSaidInTheStatusLine) {
    auto* edit = child<QLineEdit>(w, "edtRecInterval");
    auto* delay = child<QTimer>(w, "timerInputDelay");
    auto* notice = child<QTimer>(w, "timerNotice");
    delay->setInterval(5);
    const QString before = w.StatusText();
    EXPECT_TRUE(before.contains(QStringLiteral("Not connected"))) << before.toStdString();

    const struct {
        const char* typed;
        const char* said;
    } cases[] = {{"500", "500 ms is outside 1000 to 99999999 ms: set to 1000 ms"},
                 {"123456789", "123456789 ms is outside"},
                 {"", "No sampling interval given: set to 1000 ms"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        edit->setText(QStringLiteral("7"));
        edit->clear();
        QTest::keyClicks(edit, QString::fromLatin1(c.typed));
        QSignalSpy fired(delay, &QTimer::timeout);
        ASSERT_TRUE(fired.wait(5000));
        EXPECT_EQ(edit->text(), QStringLiteral("1000"));
        EXPECT_TRUE(w.StatusText().contains(QString::fromUtf8(c.said))) << w.StatusText().toStdString();
    }

    QApplication::clipboard()->setText(QStringLiteral("2 s"));
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), QStringLiteral("1000"));
    EXPECT_TRUE(w.StatusText().contains(QStringLiteral("digits only"))) << w.StatusText().toStdString();

    notice->setInterval(5);
    notice->start();
    QSignalSpy ended(notice, &QTimer::timeout);
    ASSERT_TRUE(ended.wait(5000));
    EXPECT_EQ(w.StatusText(), before);
}

// ---------------------------------------------------------------- status line

// Connected says which bridge; a meter that never answers is said in the same line.
TEST_F(WindowRules, StatusLineSaysASilentMeterPlainly) {
    km::test::HandLink link;
    w.SetDeviceLink(&link);
    QTest::mouseClick(child<QPushButton>(w, "btnConnect"), Qt::LeftButton);
    ASSERT_TRUE(link.Actived());
    const QString connected = w.StatusText();
    EXPECT_TRUE(connected.contains(QStringLiteral("connected at"))) << connected.toStdString();
    emit w.Session().meterSilent();
    EXPECT_TRUE(w.StatusText().contains(QStringLiteral("the meter does not answer")))
        << w.StatusText().toStdString();
    emit w.Session().meterAnswered();
    EXPECT_EQ(w.StatusText(), connected);
    w.SetDeviceLink(nullptr);
}

// ---------------------------------------------------------------- the limits' verdict

// With limits set: a Verdict column in words and the verdict on the panel; without, neither;
// the saved log keeps its five columns.
TEST_F(WindowRules, LimitsVerdictInTheGridAndOnThePanel) {
    auto* grid = child<QTableView>(w, "DBGrid1");
    auto* verdict = child<QLabel>(w, "lcdLimitsVerdict");
    feedOhms(w, "  1.00");
    feedOhms(w, "  2.00");
    feed(w, readingFrame("    OL", "    ", {0, 0, 0, 0, 0x04, 0, 0}));
    feedOhms(w, "  1.20");
    ASSERT_EQ(w.cds1->recordCount(), 4);
    EXPECT_EQ(grid->model()->columnCount(), 5);
    EXPECT_FALSE(verdict->isVisibleTo(&w));

    w.cds1->setLimits(Limits{0.5, 1.5});
    ASSERT_EQ(grid->model()->columnCount(), 6);
    EXPECT_EQ(grid->model()->headerData(5, Qt::Horizontal).toString(), QStringLiteral("Verdict"));
    EXPECT_GT(grid->columnWidth(5), grid->fontMetrics().horizontalAdvance(QStringLiteral("FAIL")));
    // Beside the reading's unit, and in view without scrolling in the window as designed.
    EXPECT_EQ(grid->horizontalHeader()->visualIndex(5), grid->horizontalHeader()->visualIndex(3) + 1);
    QCoreApplication::processEvents();
    const QRect cell = grid->visualRect(grid->model()->index(0, 5));
    EXPECT_TRUE(grid->viewport()->rect().contains(cell));
    const char* const words[] = {"PASS", "FAIL", nullptr, "PASS"};
    for (int row = 0; row < 4; ++row) {
        const QString shown = grid->model()->index(row, 5).data().toString();
        if (words[row])
            EXPECT_EQ(shown, QString::fromLatin1(words[row])) << row;
        else
            EXPECT_NE(shown, QStringLiteral("PASS")) << "a row without a value is never PASS";
    }
    EXPECT_TRUE(verdict->isVisibleTo(&w));
    EXPECT_EQ(verdict->text(), QStringLiteral("PASS")); // the reading on the panel: 1.20
    feedOhms(w, "  1.60");
    EXPECT_EQ(verdict->text(), QStringLiteral("FAIL"));
    EXPECT_EQ(grid->model()->index(4, 5).data().toString(), QStringLiteral("FAIL"));

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("log.txt"));
    EXPECT_EQ(GridColumnTitles(grid).size(), 5);
    km::test::ModalAnswer answer;
    answer.arm();
    w.DBToFiles(file);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_FALSE(text.contains("Verdict"));
    EXPECT_FALSE(text.contains("PASS"));

    w.cds1->setLimits(Limits{});
    EXPECT_EQ(grid->model()->columnCount(), 5);
    EXPECT_FALSE(verdict->isVisibleTo(&w));
}

// ---------------------------------------------------------------- names and roles

// Every control a user reaches has a name that says what it does and the role it plays; the
// Connection button is a button, not a check box; the reading carries its unit.
TEST_F(WindowRules, EveryControlHasAnAccessibleNameAndRole) {
    QList<QWidget*> controls;
    for (QWidget* c : w.findChildren<QWidget*>())
        if (c->focusPolicy() & Qt::TabFocus) controls << c;
    EXPECT_GE(controls.size(), 28);
    for (QWidget* c : controls) {
        SCOPED_TRACE(c->objectName().toStdString());
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(c);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->text(QAccessible::Name).trimmed().isEmpty());
        EXPECT_NE(a->role(), QAccessible::Client);
    }
    const std::pair<const char*, const char*> named[] = {
        {"btnRecordNew", "Clear"},      {"btnRecordOpen", "Open"},
        {"btnRecordSave", "Save"},      {"btnRecordPrint", "Print"},
        {"btnRecordFly", "Detach"},     {"btnTrend", "Trend and statistics"},
        {"btnExportCsv", "Export CSV"}, {"edtRecInterval", "Sampling interval in milliseconds"},
        {"btnConnect", "Connection"},
    };
    for (auto [name, text] : named) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(child(w, name));
        EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf8(text)) << name;
    }
    QAccessibleInterface* connect = QAccessible::queryAccessibleInterface(child(w, "btnConnect"));
    EXPECT_EQ(connect->role(), QAccessible::Button);
    EXPECT_FALSE(connect->state().checkable);
    EXPECT_FALSE(connect->state().checked);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(child(w, "edtRecInterval"))->role(),
              QAccessible::EditableText);

    feed(w, readingFrame(" 12.34", "    ", {0, 0, 0, 0, 0x04 | 0x02, 0, 0}));
    QAccessibleInterface* reading = QAccessible::queryAccessibleInterface(child(w, "lcdMDisp"));
    EXPECT_TRUE(reading->text(QAccessible::Name).contains(QStringLiteral("Ohm")))
        << reading->text(QAccessible::Name).toStdString();
    EXPECT_EQ(reading->text(QAccessible::Value).trimmed(), QStringLiteral("12.34"));
}

// Two meters' trend windows are told apart: the title names the meter the window is bound to.
TEST_F(WindowRules, TrendWindowIsTitledWithItsMeter) {
    w.btnTrendClick();
    ASSERT_NE(w.Trend(), nullptr);
    EXPECT_EQ(w.Trend()->windowTitle(), QStringLiteral("Trend"));
    w.SetDevicePath(QStringLiteral("/dev/hidraw-test"));
    EXPECT_EQ(w.Trend()->windowTitle(), QStringLiteral("Trend - /dev/hidraw-test"));
    w.Trend()->close();
}
