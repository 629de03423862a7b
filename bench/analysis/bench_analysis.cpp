// SPDX-License-Identifier: GPL-3.0-or-later
// Figures for the analysis features: number reading, statistics, CSV export and
// the trend window's cost per appended row at different table sizes.
#include "csvexport.h"
#include "readingtable.h"
#include "readingvalue.h"
#include "runningstats.h"
#include "trendwindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <cstdio>

namespace {

// Row i is stamped i seconds after a fixed start, so the times rise strictly with the row index.
QString timeAt(int i) {
    return QDateTime(QDate(2026, 12, 12), QTime(8, 0)).addSecs(i).toString(u"yyyy-MM-dd hh:mm:ss");
}

void appendRow(QStandardItemModel& m, int i) {
    QList<QStandardItem*> items;
    for (const QString& f :
         {QString::number(i + 1), timeAt(i), QString::number(12 + (i % 97) / 1000.0, 'f', 3),
          QStringLiteral("mOhm"), QStringLiteral("    ")})
        items << new QStandardItem(f);
    m.appendRow(items);
}

// Builds the same five fields as the item-model overload, each row opened with append and finished
// with post.
void appendRow(km::TReadingTable& t, int i) {
    t.append();
    t.setNumber(i + 1);
    t.setText(km::TReadingTable::aTime, timeAt(i));
    t.setText(km::TReadingTable::aMValue, QString::number(12 + (i % 97) / 1000.0, 'f', 3));
    t.setText(km::TReadingTable::aMUnit, u"mOhm");
    t.setText(km::TReadingTable::aSValue, u"    ");
    t.post();
}

// Per-operation time as a double so small per-item figures keep their fraction.
double nsPer(qint64 ns, qint64 n) {
    return static_cast<double>(ns) / static_cast<double>(n);
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // A row count given on the command line is raised to at least 1000; without one, 100000 rows
    // are used.
    const int rows = argc > 1 ? std::max(1000, atoi(argv[1])) : 100000;
    QElapsedTimer t;

    {
        const QString texts[] = {" 12.34", "    OL", "-0.005", "123.45"};
        // Accumulating into a volatile keeps the compiler from dropping the parsing loop whose
        // results are otherwise unused.
        volatile double sink = 0;
        const int n = 2000000;
        t.start();
        for (int i = 0; i < n; ++i)
            if (auto v = km::ohmsOf(texts[i & 3], u"mOhm")) sink = sink + *v;
        std::printf("readingValue:          %8.1f ns per reading\n", nsPer(t.nsecsElapsed(), n));
    }
    {
        km::RunningStats s;
        const int n = 10000000;
        t.start();
        for (int i = 0; i < n; ++i)
            s.add(12.0 + (i % 101) * 1e-3, i & 1 ? km::Verdict::Pass : km::Verdict::Fail);
        std::printf("RunningStats::add:     %8.1f ns per reading (mean %.6f)\n", nsPer(t.nsecsElapsed(), n),
                    *s.mean());
    }

    QStandardItemModel model(0, 5);
    for (int i = 0; i < rows; ++i)
        appendRow(model, i);
    QTemporaryDir dir;
    {
        t.start();
        QString error;
        // Only the export is timed; the model was filled before the timer started.
        const bool ok = km::exportCsv(model, dir.filePath("x.csv"), {}, &error);
        const qint64 ns = t.nsecsElapsed();
        std::printf("exportCsv %d rows:    %8.1f ms (%.0f rows/s)%s\n", rows, ns / 1e6, rows / (ns / 1e9),
                    ok ? "" : " FAILED");
    }
    // The CSV journal a row at a time: bench_log_files.
    {
        km::TReadingTable table;
        for (int i = 0; i < rows; ++i)
            appendRow(table, i);
        t.start();
        // Times building the trend window over the already filled table.
        km::TrendWindow w(&table);
        std::printf("TrendWindow fill %d rows: %6.1f ms\n", rows, t.nsecsElapsed() / 1e6);
        w.resize(1000, 500);
        w.show();
        app.processEvents();
        // worst case: every row flushed and drawn on its own
        for (int size : {0, rows, -rows}) {
            const bool follow = size >= 0;
            size = std::abs(size);
            km::TReadingTable m;
            for (int i = 0; i < size; ++i)
                appendRow(m, i);
            km::TrendWindow tw(&m);
            tw.setXAxisMode(km::TrendWindow::XAxis::Reading);
            tw.setFollow(follow);
            tw.resize(1000, 500);
            tw.show();
            app.processEvents();
            const int n = 50;
            qint64 flushNs = 0;
            t.start();
            for (int i = 0; i < n; ++i) {
                // flushPending alone is timed per row, while repaint forces a synchronous draw so
                // the outer timer includes it.
                appendRow(m, size + i);
                QElapsedTimer f;
                f.start();
                tw.flushPending();
                flushNs += f.nsecsElapsed();
                tw.repaint();
            }
            std::printf(
                "TrendWindow row in a table of %6d, follow %d: flush %8.1f us, with repaint %8.1f us\n", size,
                follow, nsPer(flushNs, n) / 1e3, nsPer(t.nsecsElapsed(), n) / 1e3);
        }
    }
    return 0;
}
