// SPDX-License-Identifier: GPL-3.0-or-later
// Every window on a small screen (1024 x 600, also scaled by QT_SCALE_FACTOR): inside the
// screen's free area, title bar included, whatever its designed size.
#include "handoff.h"
#include "mainwindow.h"
#include "printpreview.h"
#include "readingtable.h"
#include "screenfit.h"
#include "trendwindow.h"

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

using namespace km;

namespace {

QRect available(const QWidget& w) {
    return w.screen()->availableGeometry();
}

// The whole frame inside the free area, and the window no smaller than its minimum. A window
// whose controls cannot shrink to the room (the trend window at twice the scale on 1024 x 600)
// at least has its title bar, and so its move and close, on the screen.
void expectFits(QWidget& w, const char* what) {
    SCOPED_TRACE(what);
    const QRect frame = w.frameGeometry();
    const QRect room = available(w);
    const QString where = QStringLiteral("frame %1,%2 %3x%4 on %5x%6")
                              .arg(frame.x())
                              .arg(frame.y())
                              .arg(frame.width())
                              .arg(frame.height())
                              .arg(room.width())
                              .arg(room.height());
    EXPECT_GE(w.width(), w.minimumWidth());
    EXPECT_GE(w.height(), w.minimumHeight());
    const QSize least = w.minimumSizeHint();
    if (least.width() > room.width() || least.height() > room.height()) {
        std::printf("%s: needs %dx%d, the room is %dx%d: title bar only\n", what, least.width(),
                    least.height(), room.width(), room.height());
        EXPECT_TRUE(room.contains(frame.topLeft())) << where.toStdString();
        EXPECT_GE(w.geometry().top(), room.top()) << where.toStdString();
        return;
    }
    EXPECT_TRUE(room.contains(frame)) << where.toStdString();
}

} // namespace

TEST(SmallScreen, ScreenIsSmallerThanTheDesign) {
    const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
    std::printf("available %dx%d\n", room.width(), room.height());
    EXPECT_LT(room.height(), 622 + 30) << "the test needs a screen lower than the designed window";
}

TEST(SmallScreen, MainWindowTrendWindowAndPreviewFit) {
    Handoff handoff;
    TfrmMain w(handoff);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QCoreApplication::processEvents();
    expectFits(w, "main window");
    // The panel as designed still shows whole: the log area gives way.
    EXPECT_GE(w.height(), std::min(w.MinimumWindowSize().height(), available(w).height() - 40));

    w.btnTrendClick();
    TrendWindow* trend = w.Trend();
    ASSERT_NE(trend, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(trend));
    QCoreApplication::processEvents();
    expectFits(*trend, "trend window");
    EXPECT_TRUE(trend->windowTitle().startsWith(QStringLiteral("Trend")));

    TReadingTable table;
    TPrintPreview preview(ReportRenderer(table, QDateTime::currentDateTime()), &w);
    preview.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&preview));
    QCoreApplication::processEvents();
    expectFits(preview, "print preview");
}

// The arithmetic: the client area inside the free area less the frame, centred or kept where
// it was, never bigger than the room.
TEST(ScreenFit, RectStaysInsideTheRoom) {
    const QRect screen(0, 0, 1024, 576);
    const QMargins frame(4, 30, 4, 4);
    const struct {
        QSize wanted;
        std::optional<QPoint> at;
        QRect expected;
    } cases[] = {
        {{598, 622}, std::nullopt, {212, 30, 598, 542}},
        {{598, 400}, std::nullopt, {212, 100, 598, 400}},
        {{598, 400}, QPoint(100, -20), {100, 30, 598, 400}},
        {{598, 400}, QPoint(900, 500), {422, 172, 598, 400}},
        {{2000, 2000}, QPoint(0, 0), {4, 30, 1016, 542}},
    };
    for (const auto& c : cases) {
        const QRect got = FitRect(screen, frame, c.wanted, c.at ? &*c.at : nullptr);
        EXPECT_EQ(got, c.expected) << got.x() << "," << got.y() << " " << got.width() << "x" << got.height();
    }
}
