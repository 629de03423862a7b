// Save and load of a reading table in each log format: seconds and MB/s, next to
// `cat` of the same file and pandas read_csv(sep="\t") of the text file.
//   bench_log_files [rows] [dir]
#include "logfiles.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

namespace {

double seconds(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double catSeconds(const QString& file) {
    return seconds([&] {
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start(QStringLiteral("cat"), {file});
        p.waitForFinished(-1);
    });
}

// read_csv time measured inside Python (interpreter start-up excluded); negative when unavailable.
double pandasSeconds(const QString& file) {
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import sys,time,pandas as pd\n"
                            "t=time.perf_counter();d=pd.read_csv(sys.argv[1],sep='\\t',encoding='cp1252')\n"
                            "print(time.perf_counter()-t, len(d))"),
             file});
    if (!p.waitForFinished(-1) || p.exitCode() != 0) return -1;
    return QString::fromLatin1(p.readAllStandardOutput()).split(u' ').value(0).toDouble();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const qsizetype rows = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1000000;
    QTemporaryDir tmp(argc > 2 ? QString::fromLocal8Bit(argv[2]) + "/bench-XXXXXX" : QString());

    km::TReadingTable table;
    QRandomGenerator rng(1);
    for (qsizetype i = 0; i < rows; ++i) {
        table.append();
        table.setNumber(qint32(i + 1));
        table.setText(km::TReadingTable::aTime, QStringLiteral("2024-03-05 14:%1:%2")
                                                    .arg((i / 60) % 60, 2, 10, QChar(u'0'))
                                                    .arg(i % 60, 2, 10, QChar(u'0')));
        table.setText(km::TReadingTable::aMValue, QString::number(rng.bounded(100000) / 10000.0, 'f', 4));
        table.setText(km::TReadingTable::aMUnit,
                      rng.bounded(2) ? QStringLiteral("mOhm") : QStringLiteral("Ohm"));
        table.setText(km::TReadingTable::aSValue, QString::number(rng.bounded(1000) / 1000.0, 'f', 3));
        table.post();
    }

    std::printf("%lld rows\n", static_cast<long long>(rows));
    std::printf("%-6s %9s %9s %9s %9s %9s %9s %10s\n", "format", "MB", "save s", "save MB/s", "load s",
                "load MB/s", "cat s", "pandas s");
    for (const char* ext : {"txt", "xml"}) {
        const QString file = tmp.filePath(QStringLiteral("bench.") + ext);
        km::FileResult saved;
        const double save = seconds([&] { saved = km::DBToFiles(table, file); });
        if (!saved.ok) {
            std::fprintf(stderr, "save failed: %s\n", qPrintable(saved.reason));
            return 1;
        }
        const double mb = double(QFileInfo(file).size()) / 1e6;
        catSeconds(file); // warm the cache the same way for everyone
        km::TReadingTable back;
        km::FileResult loaded;
        const double load = seconds([&] { loaded = km::AnyToCds(file, back); });
        if (!loaded.ok || back.recordCount() != rows) {
            std::fprintf(stderr, "load failed: %s\n", qPrintable(loaded.reason));
            return 1;
        }
        const double cat = catSeconds(file);
        const double pandas = QByteArray(ext) == "txt" ? pandasSeconds(file) : -1;
        std::printf("%-6s %9.1f %9.3f %9.0f %9.3f %9.0f %9.3f %10s\n", ext, mb, save, mb / save, load,
                    mb / load, cat, pandas < 0 ? "-" : qPrintable(QString::number(pandas, 'f', 3)));
        if (pandas > 0) std::printf("text load vs pandas: %.1fx faster\n", pandas / load);
    }
    return 0;
}
