// One million appends into the reading table with a QTableView attached, next to
// the same rows in a QStandardItemModel: time per append at three table sizes
// (it should stay flat) and heap bytes per row.
//   bench_log_model [rows]
#include "readingtable.h"

#include <QApplication>
#include <QStandardItemModel>
#include <QTableView>

#include <chrono>
#include <cstdio>
#include <functional>
#include <malloc.h>

namespace {

std::size_t heapBytes() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

struct Figures {
    double nsAt[3]{};
    double bytesPerRow = 0;
    double seconds = 0;
};

// Appends rows one by one; times a window of 10k appends around each probe size.
Figures run(qsizetype rows, const std::function<void(qsizetype)>& appendRow, const qsizetype probes[3]) {
    Figures f;
    const std::size_t before = heapBytes();
    const auto start = std::chrono::steady_clock::now();
    constexpr qsizetype window = 10000;
    for (int p = 0, i = 0; i < rows; ++i) {
        const qsizetype from = p < 3 ? std::max<qsizetype>(0, probes[p] - window) : rows;
        if (p < 3 && i == from) {
            const auto t0 = std::chrono::steady_clock::now();
            for (; i < probes[p]; ++i)
                appendRow(i);
            f.nsAt[p] =
                std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                double(probes[p] - from);
            ++p;
            --i;
            continue;
        }
        appendRow(i);
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.bytesPerRow = double(heapBytes() - before) / double(rows);
    return f;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const qsizetype rows = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1000000;
    const qsizetype probes[3] = {std::min<qsizetype>(1000, rows), std::min<qsizetype>(100000, rows), rows};
    const QString time = QStringLiteral("2024-03-05 14:07:09");
    const QString unit = QStringLiteral("mOhm");

    Figures ours;
    {
        km::TReadingTable table;
        QTableView view;
        view.setModel(&table);
        view.show();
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
        std::printf("model's own count: %.1f bytes/row\n", double(table.memoryUsage()) / double(rows));
    }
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
    std::printf("%lld appends, QTableView attached (offscreen)\n", static_cast<long long>(rows));
    std::printf("%-24s %12s %12s %12s %12s %10s\n", "model", "ns@1k", "ns@100k", "ns@end", "bytes/row",
                "total s");
    auto line = [&](const char* name, const Figures& f) {
        std::printf("%-24s %12.0f %12.0f %12.0f %12.1f %10.2f\n", name, f.nsAt[0], f.nsAt[1], f.nsAt[2],
                    f.bytesPerRow, f.seconds);
    };
    line("TReadingTable", ours);
    line("QStandardItemModel", std);
    line("TReadingTable, no view", bare);
    std::printf("memory ratio: %.1fx less\n", std.bytesPerRow / ours.bytesPerRow);
    return 0;
}
