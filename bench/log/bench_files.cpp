// SPDX-License-Identifier: GPL-3.0-or-later
// Save and load of a reading table in each log format: seconds and MB/s, next to
// `cat` of the same file and pandas read_csv(sep="\t") of the text file; the CSV export; the
// peak memory of each load in a process of its own.
//   bench_log_files [rows] [dir]
//   bench_log_files --load FILE [N]   one load (best of N), its CPU seconds and peak memory
#include "csvexport.h"
#include "logfiles.h"
#include "rowjournal.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

namespace {

double cpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Wall-clock seconds; cpu gets this process's CPU seconds (the machine may be shared).
double seconds(const std::function<void()>& f, double* cpu = nullptr) {
    const double c0 = cpuNow();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    if (cpu) *cpu = cpuNow() - c0;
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

// read_csv wall and CPU time measured inside Python (interpreter start-up excluded),
// best of three; negative when unavailable.
double pandasSeconds(const QString& file, double* cpu) {
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import sys,time,pandas as pd\n"
                            "best=None\n"
                            "for i in range(3):\n"
                            " c=time.process_time();t=time.perf_counter()\n"
                            " d=pd.read_csv(sys.argv[1],sep='\\t',encoding='cp1252')\n"
                            " r=(time.perf_counter()-t,time.process_time()-c)\n"
                            " best=r if best is None or r[0]<best[0] else best\n"
                            "print(best[0], best[1], len(d))"),
             file});
    if (!p.waitForFinished(-1) || p.exitCode() != 0) return -1;
    const QStringList out = QString::fromLatin1(p.readAllStandardOutput()).split(u' ');
    *cpu = out.value(1).toDouble();
    return out.value(0).toDouble();
}

// "VmRSS" or "VmHWM" of this process, in kB.
long statusKb(const char* key) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qsizetype(std::strlen(key)) + 1).trimmed().split(' ').value(0).toLong();
    return -1;
}

// One load of FILE in this process (repeated N times): rows, CPU seconds of the fastest, and
// the resident memory before the first load and at its peak.
int loadOnly(const QString& file, int repeat) {
    const long before = statusKb("VmRSS:");
    double best = 1e9;
    qsizetype rows = 0;
    for (int i = 0; i < repeat; ++i) {
        km::TReadingTable t;
        double cpu = 0;
        seconds([&] { rows = km::AnyToCds(file, t).ok ? t.recordCount() : -1; }, &cpu);
        best = std::min(best, cpu);
    }
    std::printf("load rows %lld cpu_s %.4f rss_before_kb %ld peak_kb %ld\n", static_cast<long long>(rows),
                best, before, statusKb("VmHWM:"));
    return rows < 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 2 && QByteArray(argv[1]) == "--load")
        return loadOnly(QString::fromLocal8Bit(argv[2]), argc > 3 ? std::max(1, std::atoi(argv[3])) : 1);
    const qsizetype rows = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1000000;
    QTemporaryDir tmp(argc > 2 ? QString::fromLocal8Bit(argv[2]) + "/bench-XXXXXX" : QString());
    tmp.setAutoRemove(qEnvironmentVariableIsEmpty("KM305_BENCH_KEEP"));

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

    // Our saves and loads first: a fork (QProcess) leaves this process's pages copy-on-write,
    // which would slow whatever runs after it.
    // Best of three saves and loads; the CPU seconds go with the best wall time, and the
    // fastest CPU time is kept apart (the machine may be shared).
    struct Row {
        const char* ext;
        QString file;
        double mb = 0, save = 1e9, saveCpu = 1e9, load = 1e9, loadCpu = 0, bestLoadCpu = 1e9;
    };
    std::vector<Row> results;
    for (const char* ext : {"txt", "xml", "csv"}) {
        Row r{ext, tmp.filePath(QStringLiteral("bench.") + ext)};
        for (int run = 0; run < 3; ++run) {
            bool ok = false;
            QString error;
            double cpu = 0;
            const double wall = seconds(
                [&] {
                    if (QByteArray(ext) == "csv") {
                        ok = km::exportCsv(table, r.file, {}, &error);
                    } else {
                        const km::FileResult saved = km::DBToFiles(table, r.file);
                        ok = saved.ok;
                        error = saved.reason;
                    }
                },
                &cpu);
            if (!ok) {
                std::fprintf(stderr, "save failed: %s\n", qPrintable(error));
                return 1;
            }
            r.save = std::min(r.save, wall);
            r.saveCpu = std::min(r.saveCpu, cpu);
        }
        r.mb = double(QFileInfo(r.file).size()) / 1e6;
        if (QByteArray(ext) == "csv") {
            results.push_back(r);
            continue;
        }
        // Best of three runs, each into a fresh table.
        for (int run = 0; run < 3; ++run) {
            km::TReadingTable back;
            km::FileResult loaded;
            double cpu = 0;
            const double wall = seconds([&] { loaded = km::AnyToCds(r.file, back); }, &cpu);
            if (!loaded.ok || back.recordCount() != rows) {
                std::fprintf(stderr, "load failed: %s\n", qPrintable(loaded.reason));
                return 1;
            }
            if (wall < r.load) {
                r.load = wall;
                r.loadCpu = cpu;
            }
            r.bestLoadCpu = std::min(r.bestLoadCpu, cpu);
        }
        results.push_back(r);
    }
    for (const Row& r : results)
        std::printf("cpu %s mb %.3f save_s %.4f load_s %.4f\n", r.ext, r.mb, r.saveCpu,
                    r.bestLoadCpu < 1e9 ? r.bestLoadCpu : -1.0);

    // A logger's journal: one row at a time, each handed to the disk, as at a 1 s interval.
    const int journalRows = int(std::min<qsizetype>(rows, 2000));
    for (const char* ext : {"txt", "csv"}) {
        for (const int syncMs : {0, 500}) {
            km::TRowJournal journal;
            km::JournalOpenOptions options;
            options.syncEveryMs = syncMs;
            QString error;
            const QString file = tmp.filePath(QStringLiteral("journal.") + ext);
            QFile::remove(file);
            if (!journal.open(file, km::TReadingTable::columnTitles(), options, &error)) {
                std::fprintf(stderr, "journal failed: %s\n", qPrintable(error));
                return 1;
            }
            double cpu = 0;
            const double wall = seconds(
                [&] {
                    for (int i = 0; i < journalRows; ++i)
                        journal.append(table, i, &error);
                    journal.close();
                },
                &cpu);
            std::printf("journal %s %s %d rows: %.1f us wall, %.1f us cpu per row\n", ext,
                        syncMs == 0 ? "synced" : "burst", journalRows, wall / journalRows * 1e6,
                        cpu / journalRows * 1e6);
        }
    }

    std::printf("%lld rows (best of three loads; cpu = this process's CPU seconds)\n",
                static_cast<long long>(rows));
    std::printf("%-6s %7s %8s %9s %8s %8s %9s %7s %9s %9s\n", "format", "MB", "save s", "save MB/s", "load s",
                "load cpu", "load MB/s", "cat s", "pandas s", "pandas cpu");
    for (const Row& r : results) {
        if (QByteArray(r.ext) == "csv") continue;
        catSeconds(r.file); // warm
        const double cat = catSeconds(r.file);
        double pandasCpu = 0;
        const double pandas = QByteArray(r.ext) == "txt" ? pandasSeconds(r.file, &pandasCpu) : -1;
        auto fmt = [](double v) { return v < 0 ? QByteArray("-") : QByteArray::number(v, 'f', 3); };
        std::printf("%-6s %7.1f %8.3f %9.0f %8.3f %8.3f %9.0f %7.3f %9s %9s\n", r.ext, r.mb, r.save,
                    r.mb / r.save, r.load, r.loadCpu, r.mb / r.load, cat, fmt(pandas).constData(),
                    fmt(pandas < 0 ? -1 : pandasCpu).constData());
        if (pandas > 0) {
            std::printf("text load vs pandas read_csv: %.1fx faster (wall), %.1fx (cpu)\n", pandas / r.load,
                        pandasCpu / r.loadCpu);
            std::printf("pandas %s cpu_s %.4f\n", r.ext, pandasCpu);
        }
    }
    // Peak memory of a load, each in a fresh process of its own.
    for (const Row& r : results) {
        if (QByteArray(r.ext) == "csv") continue;
        QProcess p;
        p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--load"), r.file});
        if (!p.waitForFinished(-1) || p.exitCode() != 0) {
            std::fprintf(stderr, "load in a child failed\n");
            return 1;
        }
        const QList<QByteArray> f = p.readAllStandardOutput().simplified().split(' ');
        std::printf("memory %s before_kb %s peak_kb %s\n", r.ext, f.value(6).constData(),
                    f.value(8).constData());
    }
    return 0;
}
