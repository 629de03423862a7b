// SPDX-License-Identifier: GPL-3.0-or-later
// The displays draw seven segments on a machine without the font installed: run with a
// fontconfig set-up that lists no fonts at all.
#include "appresources.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

TEST(BundledFont, DisplaysResolveToTheBundledSevenSegmentFont) {
    ASSERT_FALSE(QFontDatabase::families().contains(QStringLiteral("DSEG7 Classic"))); // not installed here
    ASSERT_TRUE(km::InitAppResources());
    QFont f(QString::fromLatin1(km::kLcdFontFamily));
    f.setPixelSize(71);
    f.setBold(true);
    EXPECT_EQ(QFontInfo(f).family(), QStringLiteral("DSEG7 Classic"));
    const QFontMetrics fm(f);
    for (const QChar c : QStringLiteral("0123456789-."))
        EXPECT_TRUE(fm.inFont(c)) << c.toLatin1();

    // "8" lights all seven segments, "1" two of them: far more ink for the 8.
    auto ink = [&](const QString& text) {
        QImage img(80, 100, QImage::Format_Grayscale8);
        img.fill(Qt::white);
        QPainter p(&img);
        p.setFont(f);
        p.drawText(img.rect(), Qt::AlignCenter, text);
        p.end();
        int dark = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                dark += qGray(img.pixel(x, y)) < 128;
        return dark;
    };
    EXPECT_GT(ink(QStringLiteral("8")), 2 * ink(QStringLiteral("1")));
    EXPECT_GT(ink(QStringLiteral("1")), 0);
}
