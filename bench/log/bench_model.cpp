// SPDX-License-Identifier: GPL-3.0-or-later
// One million appends into the reading table with a QTableView attached, next to
// the same rows in a QStandardItemModel: CPU time per append at three table sizes
// (it should stay flat) and heap bytes per row.
//   bench_log_model [rows]
#include "readingtable.h"

#include <QApplication>
#include <QStandardItemModel>
#include <QTableView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <malloc.h>
#include <vector>

namespace {

// Sums glibc's mallinfo2 figures for bytes in use in the heap arena (uordblks) and bytes in
// mmapped blocks (hblkhd), so large allocations served by mmap count too; run() takes the
// difference before and after the appends.
std::size_t heapBytes() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// nsAt holds the median ns per append measured just before each of the three probe sizes,
// bytesPerRow the heap growth divided by rows, and seconds the wall time of the whole run.
struct Figures {
    double nsAt[3]{};
    double bytesPerRow = 0;
    double seconds = 0;
};

// CPU time of the calling thread only, in ns, so time spent on other threads and processes stays
// out of the windows.
double threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Appends rows one by one. Before each probe size, ten windows of 1000 appends are timed
// in thread CPU time (the machine may be shared); the median window gives ns per append.
Figures run(qsizetype rows, const std::function<void(qsizetype)>& appendRow, const qsizetype probes[3]) {
    Figures f;
    const std::size_t before = heapBytes();
    const auto start = std::chrono::steady_clock::now();
    constexpr qsizetype window = 1000, windows = 10;
    qsizetype i = 0;
    for (int p = 0; p < 3; ++p) {
        // The timed windows take the last window*windows = 10000 appends before a probe, but never
        // reach back before i; for probe 1000, from = max(0, -9000) = 0, so a single window is
        // timed.
        const qsizetype from = std::max<qsizetype>(i, probes[p] - window * windows);
        for (; i < from; ++i)
            appendRow(i);
        std::vector<double> ns;
        // Only whole windows that end at or before the probe are timed. For rows = 1500, probe
        // 1500 starts at i = 1000, no window fits, nsAt is 0 and the 500 rows left are appended
        // untimed at the end.
        while (i + window <= probes[p]) {
            const double t0 = threadCpuNs();
            for (qsizetype k = 0; k < window; ++k, ++i)
                appendRow(i);
            ns.push_back((threadCpuNs() - t0) / double(window));
        }
        std::sort(ns.begin(), ns.end());
        // The median is the element at size/2 of the sorted windows: with ten windows, the sixth
        // smallest.
        f.nsAt[p] = ns.empty() ? 0 : ns[ns.size() / 2];
    }
    for (; i < rows; ++i)
        appendRow(i);
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.bytesPerRow = double(heapBytes() - before) / double(rows);
    return f;
}

} // namespace

int main(int argc, char** argv) {
    // The offscreen platform lets the views be shown without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const qsizetype rows = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1000000;
    // Each probe is clamped to rows, so no probe lies past the run and the last one is always rows
    // itself.
    const qsizetype probes[3] = {std::min<qsizetype>(1000, rows), std::min<qsizetype>(100000, rows), rows};
    const QString time = QStringLiteral("2024-03-05 14:07:09");
    const QString unit = QStringLiteral("mOhm");

    Figures ours;
    {
        km::TReadingTable table;
        QTableView view;
        view.setModel(&table);
        view.show();
        // The view is shown and its events handled before timing starts, so each timed append
        // already pays for a visible view's updates.
        QCoreApplication::processEvents();
        ours = run(
            rows,
            [&](qsizetype i) {
                table.append();
                table.setNumber(qint32(i + 1));
                table.setText(km::TReadingTable::aTime, time);
                table.setText(km::TReadingTable::aMValue,
                              QString::number(0.1 + double(i % 9000) / 10000, 'f', 4));
                table.setText(km::TReadingTable::aMUnit, unit);
                table.setText(km::TReadingTable::aSValue, QStringLiteral("0.000"));
                table.post();
            },
            probes);
        // The table's own byte count, printed beside the heap figure that run() measured.
        std::printf("model's own count: %.1f bytes/row\n", double(table.memoryUsage()) / double(rows));
    }
    // The same appends with no view attached, which separates the table's own cost from the
    // view's.
    Figures bare;
    {
        km::TReadingTable table;
        bare = run(
            rows,
            [&](qsizetype i) {
                table.append();
                table.setNumber(qint32(i + 1));
                table.setText(km::TReadingTable::aTime, time);
                table.setText(km::TReadingTable::aMValue,
                              QString::number(0.1 + double(i % 9000) / 10000, 'f', 4));
                table.setText(km::TReadingTable::aMUnit, unit);
                table.setText(km::TReadingTable::aSValue, QStringLiteral("0.000"));
                table.post();
            },
            probes);
    }
    Figures std;
    {
        // Five columns, matching the five fields set on the reading table; each row below
        // allocates five separate items.
        QStandardItemModel model(0, 5);
        QTableView view;
        view.setModel(&model);
        view.show();
        QCoreApplication::processEvents();
        std = run(
            rows,
            [&](qsizetype i) {
                QList<QStandardItem*> items;
                items << new QStandardItem(QString::number(i + 1)) << new QStandardItem(time)
                      << new QStandardItem(QString::number(0.1 + double(i % 9000) / 10000, 'f', 4))
                      << new QStandardItem(unit) << new QStandardItem(QStringLiteral("0.000"));
                model.appendRow(items);
            },
            probes);
    }
    std::printf("%lld appends, QTableView attached (offscreen); ns = median thread CPU per append\n",
                static_cast<long long>(rows));
    std::printf("%-24s %12s %12s %12s %12s %10s\n", "model", "ns@1k", "ns@100k", "ns@end", "bytes/row",
                "total s");
    auto line = [&](const char* name, const Figures& f) {
        std::printf("%-24s %12.0f %12.0f %12.0f %12.1f %10.2f\n", name, f.nsAt[0], f.nsAt[1], f.nsAt[2],
                    f.bytesPerRow, f.seconds);
    };
    line("TReadingTable", ours);
    line("QStandardItemModel", std);
    line("TReadingTable, no view", bare);
    // QStandardItemModel's heap bytes per row divided by the viewed reading table's.
    std::printf("memory ratio: %.1fx less\n", std.bytesPerRow / ours.bytesPerRow);
    return 0;
}
