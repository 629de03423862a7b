// SPDX-License-Identifier: GPL-3.0-or-later
// What the program says of its licence and of what it ships: F1 or the Help menu in the window, --version.
#include "aboutdialog.h"
#include "handoff.h"
#include "mainwindow.h"

#include "modal.h"
#include "widgets.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace km;
using km::test::child;
using km::test::onModal;

// Opens About with F1 on a shown main window, and checks the dialog's head, notices and licence
// texts and its Qt button before Escape closes it.
TEST(About, F1ShowsVersionLicenceAndEveryShippedComponent) {
    Handoff handoff;
    TfrmMain w{handoff};
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QString head, notices, licence;
    bool aboutQt = false;
    // Set up before F1 is pressed so it is ready when the dialog opens; the texts are copied into
    // locals and checked only after the dialog has closed.
    onModal<AboutDialog>([&](AboutDialog& d) {
        head = child<QLabel>(d, "lblAboutHead")->text();
        notices = child<QTextBrowser>(d, "txtNotices")->toPlainText();
        licence = child<QTextBrowser>(d, "txtLicense")->toPlainText();
        // Read while the dialog is still shown: once Escape closes it, the button would no longer
        // count as visible.
        aboutQt = child<QAbstractButton>(d, "btnAboutQt")->isVisible();
        QTest::keyClick(&d, Qt::Key_Escape);
    });
    QTest::keyClick(&w, Qt::Key_F1);
    EXPECT_TRUE(head.contains(QStringLiteral("GPL-3.0-or-later"))) << head.toStdString();
    // KM305_TEST_VERSION is given by the build, so the head must name that exact version.
    EXPECT_TRUE(head.contains(QLatin1String(KM305_TEST_VERSION))) << head.toStdString();
    EXPECT_TRUE(licence.contains(QStringLiteral("GNU GENERAL PUBLIC LICENSE")));
    EXPECT_TRUE(licence.contains(QStringLiteral("Version 3, 29 June 2007")));
    // Every shipped component listed here must appear in the notices; a missing one is reported by
    // its name.
    for (const char* part : {"Qt Charts", "libxml2", "zlib", "minizip", "libxlsxwriter", "tmpfileplus",
                             "hidapi", "libudev", "libmosquitto", "OpenSSL", "GCC runtime", "winpthreads"})
        EXPECT_TRUE(notices.contains(QLatin1String(part))) << part;
    EXPECT_TRUE(aboutQt);
}

// The window's Help menu: About is there, named with its key, and opens the same dialog.
TEST(About, HelpMenuOpensAboutWithF1Shown) {
    Handoff handoff;
    TfrmMain w{handoff};
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    auto* help = child<QToolButton>(w, "btnHelp");
    EXPECT_EQ(help->text(), QStringLiteral("&Help"));
    EXPECT_TRUE(help->isVisible());
    // The Help button must not overlap the Inspect button once the window is laid out.
    EXPECT_TRUE(help->geometry().intersected(child(w, "btnInspect")->geometry()).isEmpty());
    ASSERT_NE(help->menu(), nullptr);
    const QList<QAction*> items = help->menu()->actions();
    // About must be its only item.
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0]->text(), QStringLiteral("&About KM305..."));
    EXPECT_EQ(items[0]->shortcut(), QKeySequence(Qt::Key_F1));
    QString title;
    onModal<AboutDialog>([&](AboutDialog& d) {
        title = d.windowTitle();
        QTest::keyClick(&d, Qt::Key_Escape);
    });
    // Triggering the menu action itself, not pressing F1, shows the same dialog with its title.
    items[0]->trigger();
    EXPECT_EQ(title, QStringLiteral("About KM305"));
}
