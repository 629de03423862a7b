// SPDX-License-Identifier: GPL-3.0-or-later
// Renders the trend window offscreen with a made-up measuring session: the trend, the
// histogram and the I-MR chart, as OUT.png, OUT-histogram.png and OUT-imr.png.
#include "readinglimits.h"
#include "readinglog.h"
#include "readingtable.h"
#include "spccharts.h"
#include "trendwindow.h"

#include <QApplication>
#include <QDateTime>
#include <QTabWidget>
#include <cmath>
#include <cstdio>
#include <random>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshot-trend.png");
    if (out.endsWith(u".png")) out.chop(4);

    km::TReadingTable table;
    km::TReadingLog log(table);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.004);
    const QDateTime start(QDate(2026, 12, 12), QTime(9, 30, 0));
    // Readings logged before the window opens count as much as those after.
    for (int i = 0; i < 240; ++i) {
        // a contact warming up, then settling, with a few open-probe readings
        const double v = 12.30 + 0.08 * std::exp(-i / 40.0) + 0.02 * std::sin(i / 15.0) + noise(rng);
        const bool open = i == 150 || i == 151;
        const bool pass = !open && v < 12.40;
        log.AppendReading(open ? QStringLiteral("    OL") : QString::number(v, 'f', 3).rightJustified(6),
                          QStringLiteral("    "), true, 1, true, start.addSecs(i),
                          pass ? km::Verdict::Pass : km::Verdict::Fail);
    }
    table.setLimits(*km::parseLimits(u"12.25m:12.40m"));
    km::TrendWindow w(&table);
    w.setSourceTitle(QStringLiteral("KM305 SIM0001"));
    w.flushPending();
    w.resize(1160, 640);
    w.show();
    app.processEvents();
    const char* names[] = {"", "-histogram", "-imr"};
    for (int tab = 0; tab < 3; ++tab) {
        w.tabs()->setCurrentIndex(tab);
        app.processEvents();
        const QString file = out + QString::fromLatin1(names[tab]) + QStringLiteral(".png");
        if (!w.grab().save(file)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    QString error;
    if (!w.savePlot(out + QStringLiteral("-saved.png"), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    return 0;
}
