// Renders the trend window offscreen with a made-up measuring session.
#include "trendwindow.h"

#include <QApplication>
#include <QDateTime>
#include <QStandardItemModel>
#include <cmath>
#include <cstdio>
#include <random>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshot-trend.png");

    QStandardItemModel model(0, 5);
    km::TrendWindow w(&model);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.004);
    const QDateTime start(QDate(2026, 12, 12), QTime(9, 30, 0));
    bool pass = true;
    w.setVerdictSource([&](int) { return pass ? km::Verdict::Pass : km::Verdict::Fail; });
    for (int i = 0; i < 240; ++i) {
        // a contact warming up, then settling, with a few open-probe readings
        const double v = 12.30 + 0.08 * std::exp(-i / 40.0) + 0.02 * std::sin(i / 15.0) + noise(rng);
        const bool open = i == 150 || i == 151;
        pass = !open && v < 12.40;
        QList<QStandardItem*> row;
        for (const QString& f :
             {QString::number(i + 1), start.addSecs(i).toString(u"yyyy-MM-dd hh:mm:ss"),
              open ? QStringLiteral("    OL") : QString::number(v, 'f', 3).rightJustified(6),
              QStringLiteral("mOhm"), QStringLiteral("    ")})
            row << new QStandardItem(f);
        model.appendRow(row);
    }
    w.flushPending();
    w.resize(1000, 520);
    w.show();
    app.processEvents();
    if (!w.grab().save(out)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        return 1;
    }
    return 0;
}
