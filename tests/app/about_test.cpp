// SPDX-License-Identifier: GPL-3.0-or-later
// What the program says of its licence and of what it ships: F1 in the window, --version.
#include "aboutdialog.h"
#include "handoff.h"
#include "mainwindow.h"

#include "modal.h"
#include "widgets.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

using namespace km;
using km::test::child;
using km::test::onModal;

TEST(About, F1ShowsVersionLicenceAndEveryShippedComponent) {
    Handoff handoff;
    TfrmMain w{handoff};
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QString head, notices, licence;
    bool aboutQt = false;
    onModal<AboutDialog>([&](AboutDialog& d) {
        head = child<QLabel>(d, "lblAboutHead")->text();
        notices = child<QTextBrowser>(d, "txtNotices")->toPlainText();
        licence = child<QTextBrowser>(d, "txtLicense")->toPlainText();
        aboutQt = child<QAbstractButton>(d, "btnAboutQt")->isVisible();
        QTest::keyClick(&d, Qt::Key_Escape);
    });
    QTest::keyClick(&w, Qt::Key_F1);
    EXPECT_TRUE(head.contains(QStringLiteral("GPL-3.0-or-later"))) << head.toStdString();
    EXPECT_TRUE(head.contains(QLatin1String(KM305_TEST_VERSION))) << head.toStdString();
    EXPECT_TRUE(licence.contains(QStringLiteral("GNU GENERAL PUBLIC LICENSE")));
    EXPECT_TRUE(licence.contains(QStringLiteral("Version 3, 29 June 2007")));
    for (const char* part : {"Qt Charts", "libxml2", "zlib", "minizip", "libxlsxwriter", "tmpfileplus",
                             "hidapi", "libudev", "libmosquitto", "OpenSSL", "GCC runtime", "winpthreads"})
        EXPECT_TRUE(notices.contains(QLatin1String(part))) << part;
    EXPECT_TRUE(aboutQt);
}
