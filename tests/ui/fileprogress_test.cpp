// SPDX-License-Identifier: GPL-3.0-or-later
// The progress dialog of a load or save the user asked for, driving real loads and saves.
#include "fileprogressdialog.h"
#include "logfiles.h"
#include "readingtable.h"
#include "tablerows.h"

#include <QApplication>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

using namespace km;

namespace {

test::TableRow logRow(int i) {
    return {i + 1, "2026-12-12 19:37:11", "12.345", "mOhm", {}};
}

// A file that takes several read chunks and reports, so the dialog has time to be seen.
QString bigLog(QTemporaryDir& dir, const char* name) {
    TReadingTable t;
    test::fillTable(t, 60000, logRow);
    const QString file = dir.filePath(QLatin1String(name));
    EXPECT_TRUE(DBToFiles(t, file).ok);
    return file;
}

} // namespace

TEST(FileProgress, ShownForLongWorkAndMovesWhileTheWindowIsBlocked) {
    QTemporaryDir dir;
    const QString file = bigLog(dir, "big.xml");
    QWidget window;
    window.show();
    TReadingTable t;
    // No waiting threshold: every load counts as long.
    FileProgressDialog progress(&window, QStringLiteral("Loading"), true, 0);
    std::vector<int> values;
    bool blocked = true;
    FileProgress inner = progress.callback();
    const auto r = AnyToCds(file, t, false, [&](qint64 done, qint64 total) {
        const bool go = inner(done, total);
        if (QProgressDialog* d = progress.dialog(); d && d->isVisible()) {
            values.push_back(d->value());
            blocked = blocked && QApplication::activeModalWidget() == d;
        }
        return go;
    });
    ASSERT_TRUE(r.ok) << r.reason.toStdString();
    EXPECT_EQ(t.recordCount(), 60000);
    EXPECT_TRUE(progress.wasShown());
    ASSERT_GE(values.size(), 2u);
    EXPECT_LT(values.front(), values.back());
    EXPECT_EQ(progress.dialog()->windowModality(), Qt::WindowModal);
    // The application's title, not the name this process happens to run under.
    EXPECT_EQ(progress.dialog()->windowTitle(), QStringLiteral("KM305B"));
    EXPECT_TRUE(blocked);
    ASSERT_NE(progress.dialog()->findChild<QPushButton*>(), nullptr);
}

TEST(FileProgress, QuickWorkShowsNoDialog) {
    QTemporaryDir dir;
    TReadingTable small;
    test::fillTable(small, 10, logRow);
    const QString file = dir.filePath(QStringLiteral("small.txt"));
    QWidget window;
    window.show();
    {
        FileProgressDialog progress(&window, QStringLiteral("Saving"), false);
        ASSERT_TRUE(DBToFiles(small, file, TReadingTable::columnTitles(), progress.callback()).ok);
        EXPECT_FALSE(progress.wasShown());
    }
    TReadingTable t;
    FileProgressDialog progress(&window, QStringLiteral("Loading"), true);
    ASSERT_TRUE(AnyToCds(file, t, false, progress.callback()).ok);
    EXPECT_FALSE(progress.wasShown());
    EXPECT_EQ(t.recordCount(), 10);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(FileProgress, CancelButtonStopsTheLoadAndTheTableStaysAsItWas) {
    QTemporaryDir dir;
    for (const char* name : {"big.xml", "big.txt"}) {
        SCOPED_TRACE(name);
        const QString file = bigLog(dir, name);
        QWidget window;
        window.show();
        TReadingTable t;
        test::fillTable(t, 3, logRow);
        FileProgressDialog progress(&window, QStringLiteral("Loading"), true, 0);
        FileProgress inner = progress.callback();
        bool clicked = false;
        const auto r = AnyToCds(file, t, false, [&](qint64 done, qint64 total) {
            // The user's click arrives as an event the dialog's own update handles.
            if (!clicked && progress.dialog()->isVisible()) {
                clicked = true;
                QPushButton* cancel = progress.dialog()->findChild<QPushButton*>();
                QTimer::singleShot(0, cancel, &QPushButton::click);
            }
            return inner(done, total);
        });
        EXPECT_TRUE(clicked);
        EXPECT_TRUE(r.cancelled);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(t.recordCount(), 3);
        EXPECT_EQ(t.rowCount(), 3);
    }
}

TEST(FileProgress, SaveDialogCannotBeClosedHalfWay) {
    QTemporaryDir dir;
    TReadingTable t;
    test::fillTable(t, 60000, logRow);
    QWidget window;
    window.show();
    FileProgressDialog progress(&window, QStringLiteral("Saving"), false, 0);
    FileProgress inner = progress.callback();
    bool tried = false, stayed = true;
    const QString file = dir.filePath(QStringLiteral("s.xml"));
    const auto r = DBToFiles(t, file, TReadingTable::columnTitles(), [&](qint64 done, qint64 total) {
        const bool go = inner(done, total);
        if (QProgressDialog* d = progress.dialog(); d && progress.wasShown()) {
            if (tried) stayed = stayed && d->isVisible();
            if (!tried) {
                tried = true;
                EXPECT_FALSE(d->close());
            }
        }
        return go;
    });
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(tried);
    EXPECT_TRUE(stayed);
    EXPECT_EQ(progress.dialog()->findChild<QPushButton*>(), nullptr);
    TReadingTable back;
    ASSERT_TRUE(AnyToCds(file, back).ok);
    EXPECT_EQ(back.recordCount(), 60000);
}

TEST(FileProgress, ShownWhileALoadStoresWhatItReadButNotAtASavesEnd) {
    QWidget window;
    window.show();
    {
        // A save's single report at the total is its end: nothing to show any more.
        FileProgressDialog progress(&window, QStringLiteral("Saving"), false, 0);
        EXPECT_TRUE(progress.callback()(100, 100));
        EXPECT_FALSE(progress.wasShown());
    }
    // A load that read its file quickly keeps reporting the total while it stores the rows.
    FileProgressDialog progress(&window, QStringLiteral("Loading"), true, 0);
    const FileProgress report = progress.callback();
    EXPECT_TRUE(report(100, 100));
    EXPECT_FALSE(progress.wasShown());
    EXPECT_TRUE(report(100, 100));
    EXPECT_TRUE(progress.wasShown());
    EXPECT_EQ(progress.dialog()->value(), progress.dialog()->maximum());
}

// Quick work shows nothing, then or later: no timer of the dialog's own brings it up seconds
// after the work, over whatever came next. finish() takes it away at once.
TEST(FileProgress, NeverComesUpAfterTheWork) {
    QTemporaryDir dir;
    TReadingTable small;
    test::fillTable(small, 10, logRow);
    QWidget window;
    window.show();
    FileProgressDialog progress(&window, QStringLiteral("Saving"), false, 50);
    ASSERT_TRUE(DBToFiles(small, dir.filePath(QStringLiteral("s.txt")), TReadingTable::columnTitles(),
                          progress.callback())
                    .ok);
    QPointer<QProgressDialog> dialog = progress.dialog();
    ASSERT_NE(dialog, nullptr);
    for (QTimer* t : dialog->findChildren<QTimer*>()) {
        if (!t->isActive()) continue;
        QSignalSpy fired(t, &QTimer::timeout);
        ASSERT_TRUE(fired.wait(10000));
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(progress.wasShown());
    progress.finish();
    EXPECT_EQ(dialog, nullptr);
    EXPECT_TRUE(progress.callback()(1, 2)); // a late report after the end changes nothing
}
