// SPDX-License-Identifier: GPL-3.0-or-later
// The log tool bar's extras: the trend window, CSV export and autosave, on the real window.
#include "csvexport.h"
#include "detachedlogwindow.h"
#include "handoff.h"
#include "logfiles.h"
#include "mainwindow.h"
#include "readingtable.h"
#include "trendwindow.h"

#include "files.h"
#include "modal.h"
#include "widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using namespace km;
using km::test::child;
using km::test::ModalWatch;
using km::test::readAll;

namespace {

class Extras : public ::testing::Test {
protected:
    void SetUp() override {
        w.show();
        w.SetOhm(true);
    }
    // One logged reading as a decoded frame leaves it on the panel.
    void reading(const QString& main, bool comp = false, bool pass = false, bool fail = false) {
        w.SetMainDisp(main);
        w.SetSubDisp(QStringLiteral(" 0.0"));
        w.SetComp(comp);
        w.SetPass(pass);
        w.SetFail(fail);
        w.AppendReading();
    }
    QTemporaryDir dir;
    Handoff handoff;
    TfrmMain w{handoff};
};

} // namespace

TEST_F(Extras, ControlsComeAfterTheDesignedOnes) {
    auto* fly = child(w, "btnRecordFly");
    const std::pair<const char*, const char*> hints[] = {
        {"btnTrend", "Trend and statistics"}, {"btnExportCsv", "Export CSV"}, {"cbAutosave", "Autosave"}};
    int x = fly->x();
    for (auto [name, hint] : hints) {
        QWidget* c = child(w, name);
        EXPECT_EQ(c->parentWidget(), child(w, "ToolBar4")) << name;
        EXPECT_TRUE(c->toolTip().startsWith(QString::fromLatin1(hint) + u'\n')) << name;
        EXPECT_TRUE(c->isVisibleTo(&w)) << name;
        EXPECT_GT(c->x(), x) << name;
        EXPECT_LE(c->geometry().right(), child(w, "ToolBar4")->width()) << name;
        x = c->x();
    }
    EXPECT_EQ(child<QCheckBox>(w, "cbAutosave")->text(), QStringLiteral("Autosave"));
    EXPECT_FALSE(child<QCheckBox>(w, "cbAutosave")->isChecked());
    EXPECT_FALSE(w.Autosaving());
}

TEST_F(Extras, OneTrendWindowWithThePanelsVerdicts) {
    reading(QStringLiteral("1.000")); // before the window: shown, without a verdict
    auto* button = child<QAbstractButton>(w, "btnTrend");
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_EQ(w.findChildren<TrendWindow*>().size(), 1);
    TrendWindow* trend = w.Trend();
    ASSERT_NE(trend, nullptr);
    EXPECT_TRUE(trend->isVisible());
    EXPECT_TRUE(trend->isWindow());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    reading(QStringLiteral("1.001"), true, true, false);
    reading(QStringLiteral("1.002"), true, false, true);
    reading(QStringLiteral("1.003"), false, true, false); // marks without the comparator: no verdict
    trend->flushPending();
    EXPECT_EQ(trend->stats().count(), 4);
    EXPECT_EQ(trend->stats().passCount(), 1);
    EXPECT_EQ(trend->stats().failCount(), 1);

    // Rows from a file carry no verdict, whatever the panel shows meanwhile.
    const QString file = dir.filePath(QStringLiteral("run.txt"));
    ASSERT_TRUE(DBToFiles(*w.cds1, file, TReadingTable::columnTitles()).ok);
    w.SetComp(true);
    w.SetPass(true);
    w.AnyToCds(file);
    trend->flushPending();
    EXPECT_EQ(trend->stats().count(), 8);
    EXPECT_EQ(trend->stats().passCount(), 1);

    // Closed, it goes; the next one shows the whole table at once.
    trend->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.Trend() == nullptr; }));
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_NE(w.Trend(), nullptr);
    EXPECT_EQ(w.Trend()->stats().count(), 8);
    EXPECT_EQ(w.findChildren<TrendWindow*>().size(), 1);
}

// The detached log window is modal; the trend window goes with it so it stays usable.
TEST_F(Extras, TrendWindowFollowsTheDetachedLog) {
    for (bool openFirst : {true, false}) {
        SCOPED_TRACE(openFirst ? "opened before detaching" : "opened from the detached log");
        if (openFirst) QTest::mouseClick(child<QAbstractButton>(w, "btnTrend"), Qt::LeftButton);
        bool inDetached = false;
        // Twice posted: the window's own start-up work for the detached log goes first.
        QTimer::singleShot(0, [&] {
            QTimer::singleShot(0, [&] {
                QWidget* detached = frmSuperContainer();
                ASSERT_NE(detached, nullptr);
                if (!openFirst)
                    QTest::mouseClick(child<QAbstractButton>(*detached, "btnTrend"), Qt::LeftButton);
                // Not blocked: it belongs to the modal window.
                inDetached = w.Trend() && w.Trend()->parentWidget() == QApplication::activeModalWidget() &&
                             w.Trend()->isVisible();
                reading(QStringLiteral("1.5"));
                QTest::mouseClick(child<QAbstractButton>(*detached, "btnGridZoomout"), Qt::LeftButton);
            });
        });
        QTest::mouseClick(child<QAbstractButton>(w, "btnRecordFly"), Qt::LeftButton);
        EXPECT_TRUE(inDetached);
        EXPECT_EQ(frmSuperContainer(), nullptr);
        ASSERT_NE(w.Trend(), nullptr); // came back with the log
        EXPECT_EQ(w.Trend()->parentWidget(), &w);
        EXPECT_TRUE(w.Trend()->isVisible());
        w.Trend()->flushPending();
        EXPECT_EQ(w.Trend()->stats().count(), w.cds1->recordCount());
        w.Trend()->close();
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.Trend() == nullptr; }));
    }
}

TEST_F(Extras, ExportCsvWritesTheTableOrSaysWhy) {
    reading(QStringLiteral("1.000"));
    reading(QStringLiteral("OL"));
    const QString file = dir.filePath(QStringLiteral("table.csv"));
    {
        ModalWatch watch;
        watch.fileName = file;
        QTest::mouseClick(child<QAbstractButton>(w, "btnExportCsv"), Qt::LeftButton);
        EXPECT_TRUE(watch.messages.isEmpty());
    }
    const QString expected = dir.filePath(QStringLiteral("expected.csv"));
    ASSERT_TRUE(exportCsv(*w.cds1, expected));
    EXPECT_EQ(readAll(file), readAll(expected));
    // Save keeps its own rule for a .csv name.
    {
        ModalWatch watch;
        w.DBToFiles(file);
    }
    EXPECT_TRUE(QFile::exists(file + QStringLiteral(".xls")));

    ModalWatch watch;
    const QString nowhere = dir.filePath(QStringLiteral("missing/table.csv"));
    EXPECT_FALSE(w.ExportCsv(nowhere));
    ASSERT_EQ(watch.messages.size(), 1);
    EXPECT_TRUE(
        watch.messages[0].startsWith(QStringLiteral("Could not export table to specified file: ") + nowhere))
        << watch.messages[0].toStdString();
    EXPECT_FALSE(QFile::exists(nowhere));
}

// The journal holds what Save (or the CSV export) writes for the same rows, row by row.
TEST_F(Extras, AutosaveJournalsEveryRowAsSaveWouldWriteIt) {
    for (const char* ext : {".csv", ".txt", ".xls"}) {
        SCOPED_TRACE(ext);
        w.cds1->clear();
        const QString file = dir.filePath(QStringLiteral("auto") + QLatin1String(ext));
        {
            ModalWatch watch;
            watch.fileName = file;
            QTest::mouseClick(child<QCheckBox>(w, "cbAutosave"), Qt::LeftButton);
            EXPECT_TRUE(watch.messages.isEmpty()) << watch.messages.join('|').toStdString();
        }
        ASSERT_TRUE(w.Autosaving());
        EXPECT_TRUE(child<QCheckBox>(w, "cbAutosave")->isChecked());
        EXPECT_EQ(w.AutosaveFile(), file);
        reading(QStringLiteral("  1.000 "));
        reading(QStringLiteral("OL"));
        const qsizetype afterTwo = readAll(file).size();
        reading(QStringLiteral("-0.5"));
        EXPECT_GT(readAll(file).size(), afterTwo); // on disk already, not at the end

        const QString reference = dir.filePath(QStringLiteral("reference") + QLatin1String(ext));
        if (QLatin1String(ext) == QLatin1String(".csv")) {
            ASSERT_TRUE(exportCsv(*w.cds1, reference));
        } else {
            ASSERT_TRUE(DBToFiles(*w.cds1, reference, TReadingTable::columnTitles()).ok);
        }
        EXPECT_EQ(readAll(file), readAll(reference));

        // Switched off: closed; later rows stay out.
        QTest::mouseClick(child<QCheckBox>(w, "cbAutosave"), Qt::LeftButton);
        EXPECT_FALSE(w.Autosaving());
        reading(QStringLiteral("2.0"));
        EXPECT_EQ(readAll(file), readAll(reference));
    }
}

// Autosave switched on over a table that holds rows writes them first, so its file is the whole
// log as Save would write it; the window shows the file, and no reading is left unsaved.
TEST_F(Extras, AutosaveStartsWithTheRowsAlreadyThereAndShowsItsFile) {
    auto* shown = child<QLabel>(w, "lblAutosave");
    auto* box = child<QCheckBox>(w, "cbAutosave");
    for (const char* ext : {".txt", ".csv"}) {
        SCOPED_TRACE(ext);
        w.cds1->clear();
        reading(QStringLiteral("1.000"));
        reading(QStringLiteral("2.000"));
        EXPECT_FALSE(shown->isVisible());
        const QString file = dir.filePath(QStringLiteral("late") + QLatin1String(ext));
        ASSERT_TRUE(w.StartAutosave(file));
        EXPECT_EQ(w.UnsavedReadings(), 0);
        EXPECT_TRUE(shown->isVisible());
        EXPECT_TRUE(shown->text().contains(QFileInfo(file).fileName())) << shown->text().toStdString();
        for (const QString& tip : {shown->toolTip(), box->toolTip()}) {
            EXPECT_TRUE(tip.contains(file)) << tip.toStdString();
            EXPECT_TRUE(tip.contains(QStringLiteral("the 2 rows already in the table"))) << tip.toStdString();
        }
        reading(QStringLiteral("3.000"));

        const QString reference = dir.filePath(QStringLiteral("whole") + QLatin1String(ext));
        if (QLatin1String(ext) == QLatin1String(".csv")) {
            ASSERT_TRUE(exportCsv(*w.cds1, reference));
        } else {
            ASSERT_TRUE(DBToFiles(*w.cds1, reference, TReadingTable::columnTitles()).ok);
        }
        EXPECT_EQ(readAll(file), readAll(reference));
        w.StopAutosave();
        EXPECT_FALSE(shown->isVisible());
        EXPECT_FALSE(box->toolTip().contains(file));
    }
}

TEST_F(Extras, AutosaveNeedsAFile) {
    auto* box = child<QCheckBox>(w, "cbAutosave");
    {
        ModalWatch cancel; // the dialog cancelled: stays off
        QTest::mouseClick(box, Qt::LeftButton);
    }
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(w.Autosaving());

    ModalWatch watch;
    const QString nowhere = dir.filePath(QStringLiteral("missing/auto.csv"));
    EXPECT_FALSE(w.StartAutosave(nowhere));
    EXPECT_FALSE(box->isChecked());
    ASSERT_EQ(watch.messages.size(), 1);
    EXPECT_TRUE(
        watch.messages[0].startsWith(QStringLiteral("Could not autosave to specified file: ") + nowhere));

    // A name without one of the extensions gets .xls, as Save does.
    ASSERT_TRUE(w.StartAutosave(dir.filePath(QStringLiteral("run1"))));
    EXPECT_EQ(w.AutosaveFile(), dir.filePath(QStringLiteral("run1.xls")));
    EXPECT_TRUE(box->isChecked());
}

TEST_F(Extras, ClosingTheWindowClosesTheJournal) {
    const QString file = dir.filePath(QStringLiteral("closed.txt"));
    ASSERT_TRUE(w.StartAutosave(file));
    reading(QStringLiteral("1.0"));
    w.close();
    EXPECT_FALSE(w.Autosaving());
    reading(QStringLiteral("2.0"));
    EXPECT_EQ(readAll(file).count("\r\n"), 2);
}

// Open tells what it could not load as a reading: a last row cut short is left out and said,
// and a CSV file (the export, or a logger's CSV journal) loads like the others.
TEST_F(Extras, OpenSaysWhatItLeftOut) {
    const QString cut = dir.filePath(QStringLiteral("cut.txt"));
    ASSERT_TRUE(km::test::writeAll(cut, "NO\tTime\tMainValue\tMainUnit\tSubValue\r\n"
                                        "1\t2024-03-05 14:07:09\t0.1234\tmOhm\t2m\r\n"
                                        "2\t2024-03-05 14:07:10\t0.12"));
    {
        ModalWatch watch;
        watch.run([&] { w.AnyToCds(cut); });
        ASSERT_EQ(watch.messages.size(), 1);
        EXPECT_TRUE(watch.messages[0].contains(QLatin1String("cut short")))
            << watch.messages[0].toStdString();
    }
    ASSERT_EQ(w.cds1->recordCount(), 1);
    const QString csv = dir.filePath(QStringLiteral("rows.csv"));
    ASSERT_TRUE(exportCsv(*w.cds1, csv));
    {
        ModalWatch watch;
        watch.run([&] { w.AnyToCds(csv); });
        EXPECT_TRUE(watch.messages.isEmpty()) << watch.messages.join(u' ').toStdString();
    }
    ASSERT_EQ(w.cds1->recordCount(), 2);
    EXPECT_EQ(w.cds1->text(1, TReadingTable::aTime), QStringLiteral("2024-03-05 14:07:09"));
    EXPECT_EQ(w.cds1->text(1, TReadingTable::aMValue), QStringLiteral("0.1234"));
}

// Closing with readings no file holds asks first; each answer either keeps the window or
// lets it go with the readings where the user said.
TEST_F(Extras, ClosingWithUnsavedReadingsAsksFirst) {
    struct Case {
        const char* name;
        bool autosave;     // Autosave on while the readings come
        bool savedFirst;   // Save before closing
        const char* press; // nullptr: no question may come
        const char* file;  // the Save dialog's answer; empty: cancelled
        bool closes;
    };
    const Case cases[] = {
        {"answered No", false, false, "No", "", true},
        {"answered Cancel", false, false, "Cancel", "", false},
        {"Yes, then the Save dialog cancelled", false, false, "Yes", "", false},
        {"Yes, then saved", false, false, "Yes", "kept.txt", true},
        {"Yes, the save fails", false, false, "Yes", "missing/kept.txt", false},
        {"saved before", false, true, nullptr, "", true},
        {"autosaved", true, false, nullptr, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handoff h;
        TfrmMain win{h};
        win.show();
        win.SetOhm(true);
        if (c.autosave) {
            ASSERT_TRUE(win.StartAutosave(dir.filePath(QStringLiteral("auto.txt"))));
        }
        for (const char* main : {"1.000", "2.000"}) {
            win.SetMainDisp(QString::fromLatin1(main));
            win.AppendReading();
        }
        if (c.savedFirst) {
            ModalWatch quiet;
            win.DBToFiles(dir.filePath(QStringLiteral("before.txt")));
        }
        EXPECT_EQ(win.UnsavedReadings(), c.press ? 2 : 0);
        QStringList asked;
        {
            ModalWatch watch;
            watch.fileName = c.file[0] ? dir.filePath(QString::fromLatin1(c.file)) : QString();
            watch.answer = [&](QWidget& modal) {
                const QString text = km::test::labelTexts(modal).join(u' ');
                if (!text.contains(QLatin1String("before closing"))) return false;
                asked << text;
                for (auto* b : modal.findChildren<QAbstractButton*>())
                    if (b->text().remove(u'&') == QLatin1String(c.press)) b->click();
                return true;
            };
            watch.run([&] { win.close(); });
        }
        EXPECT_EQ(asked, c.press ? QStringList{QStringLiteral("Save the 2 readings before closing?")}
                                 : QStringList{});
        EXPECT_EQ(win.isVisible(), !c.closes);
        if (c.file[0] && c.closes) {
            EXPECT_EQ(readAll(dir.filePath(QString::fromLatin1(c.file))).count("\r\n"), 3);
        }
    }
}

// A full disk (here: the file size limit) stops autosave once, with one message, and
// leaves only whole rows behind.
TEST_F(Extras, WriteErrorSwitchesAutosaveOffOnce) {
    for (const char* ext : {".txt", ".csv"}) {
        SCOPED_TRACE(ext);
        w.cds1->clear(); // Autosave begins with the rows already there: none
        const QString file = dir.filePath(QStringLiteral("full") + QLatin1String(ext));
        ASSERT_TRUE(w.StartAutosave(file));
        ModalWatch watch;
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        small.rlim_cur = rlim_t(readAll(file).size() + 100);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        for (int i = 0; i < 10; ++i)
            reading(QStringLiteral("%1.000").arg(i));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_FALSE(w.Autosaving());
        EXPECT_FALSE(child<QCheckBox>(w, "cbAutosave")->isChecked());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !watch.messages.isEmpty(); }));
        QCoreApplication::processEvents();
        ASSERT_EQ(watch.messages.size(), 1);
        EXPECT_TRUE(
            watch.messages[0].startsWith(QStringLiteral("Autosave stopped: could not write ") + file));

        const QByteArray content = readAll(file);
        EXPECT_TRUE(content.endsWith("\r\n"));
        const qsizetype lines = content.count("\r\n");
        EXPECT_GE(lines, 2); // the header and at least one row
        EXPECT_LT(lines, 11);
    }
}

// Save onto the file Autosave writes puts a new file under that name: Autosave notices at
// the next row, stops and says so, and the saved file stays as Save wrote it.
TEST_F(Extras, SaveOverTheAutosaveFileStopsAutosaveVisibly) {
    const QString file = dir.filePath(QStringLiteral("run.txt"));
    reading(QStringLiteral("1.000"));
    ASSERT_TRUE(w.StartAutosave(file));
    reading(QStringLiteral("2.000"));
    {
        ModalWatch watch;
        w.DBToFiles(file);
        ASSERT_EQ(watch.messages.size(), 1);
        EXPECT_TRUE(watch.messages[0].endsWith(QStringLiteral(" Scuss!")));
    }
    const QByteArray saved = readAll(file);
    ModalWatch watch;
    reading(QStringLiteral("3.000"));
    EXPECT_FALSE(w.Autosaving());
    EXPECT_FALSE(child<QCheckBox>(w, "cbAutosave")->isChecked());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watch.messages.isEmpty(); }));
    EXPECT_TRUE(watch.messages[0].contains(QStringLiteral("replaced or removed")))
        << watch.messages[0].toStdString();
    EXPECT_EQ(readAll(file), saved);
}

// Every row keeps the comparator's verdict as it was logged: the trend window opened late
// still counts all of them, and the .xlsx export carries them.
TEST_F(Extras, VerdictsKeptFromTheFirstRowWhateverWindowIsOpen) {
    for (int i = 0; i < 5; ++i)
        reading(QStringLiteral("1.00%1").arg(i), true, i != 3, i == 3);
    reading(QStringLiteral("2.000")); // COMP off: no verdict
    const TReadingTable& table = *w.cds1;
    ASSERT_EQ(table.recordCount(), 6);
    EXPECT_EQ(table.comparatorVerdict(0), Verdict::Pass);
    EXPECT_EQ(table.comparatorVerdict(3), Verdict::Fail);
    EXPECT_EQ(table.comparatorVerdict(5), Verdict::None);

    QTest::mouseClick(child<QAbstractButton>(w, "btnTrend"), Qt::LeftButton);
    TrendWindow* trend = w.Trend();
    ASSERT_NE(trend, nullptr);
    EXPECT_EQ(trend->findChild<QLabel*>(QStringLiteral("StatPass"))->text(), QStringLiteral("4"));
    EXPECT_EQ(trend->findChild<QLabel*>(QStringLiteral("StatFail"))->text(), QStringLiteral("1"));
    EXPECT_EQ(trend->findChild<QLabel*>(QStringLiteral("StatYield"))->text(), QStringLiteral("80.0 %"));

    const QString book = dir.filePath(QStringLiteral("run.xlsx"));
    ASSERT_TRUE(w.ExportXlsx(book));
    EXPECT_TRUE(readAll(book).startsWith("PK"));
    // Save by the name's extension writes the same kind of workbook.
    const QString saved = dir.filePath(QStringLiteral("saved.xlsx"));
    ASSERT_TRUE(DBToFiles(table, saved).ok);
    EXPECT_TRUE(readAll(saved).startsWith("PK"));
}
