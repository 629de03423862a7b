// SPDX-License-Identifier: GPL-3.0-or-later
// The costs of a long station run and of its database, one line per figure:
//   memory      a headless run's peak memory (VmHWM) after R/10, R/2 and R readings: a real
//               Station over a simulated bridge, its meter's readings made as fast as the
//               pipeline takes them (no wire), through the file's sink (`--output FILE.txt
//               --overwrite`: the journal beside, the end save streaming it into FILE)
//   insert      a reading stored and committed through HistoryStore, per record: SQLite (WAL,
//               synchronous = FULL: one sync per record), and PostgreSQL end to end (spool, the
//               forwarder, the server's commit; fsync on), until the server holds them all
//   stats       `stats --store` (RunStoreStats: every value read and the SPC figures) over M
//               readings on the server, beside PostgreSQL's own SELECT avg(v), stddev_samp(v)
// Usage: bench_history [--quick] [--memory R] [--insert N] [--stats M] [--keep-every-row] [--format txt|xml]
//   defaults R 10000000, N 2000, M 10000000; --quick: R 1000000, N 500, M 1000000;
//   --keep-every-row: the station's table keeps every row (as a window does), for comparison
//   --format xml: the run's file is an XML data packet (FILE.xml) instead of a text log
#include "handoff.h"
#include "historycommand.h"
#include "historystore.h"
#include "journalsink.h"
#include "pgclient.h"
#include "postgres.h"
#include "readingtable.h"
#include "rows.h"
#include "simbackend.h"
#include "simulation.h"
#include "station.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <limits>

using namespace km::history;

namespace {

ReadingRow reading(int i) {
    ReadingRow r;
    r.runId = QStringLiteral("bench");
    r.meterSerial = QStringLiteral("M%1").arg(i % 16);
    r.seq = i;
    r.id = QStringLiteral("bench/%1/%2").arg(r.meterSerial).arg(i);
    r.timeMs = 1797000000000 + i;
    r.time = QDateTime::fromMSecsSinceEpoch(r.timeMs).toString(Qt::ISODateWithMs);
    r.timeText = QStringLiteral("2026-12-14 08:00:00");
    r.main = QStringLiteral("0.1234");
    r.unit = QStringLiteral("mOhm");
    r.sub = QStringLiteral("2m");
    r.ohms = 1.234e-4;
    r.verdict = r.comparator = QStringLiteral("none");
    return r;
}

double insertCost(const StoreTarget& t, int n, bool drain) {
    QString why;
    auto store = HistoryStore::open(
        t, [](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); }, &why);
    if (!store) {
        std::fprintf(stderr, "bench_history: %s\n", qPrintable(why));
        return -1;
    }
    QElapsedTimer timer;
    timer.start();
    for (int i = 1; i <= n; ++i)
        if (!store->addReading(reading(i), &why)) {
            std::fprintf(stderr, "bench_history: %s\n", qPrintable(why));
            return -1;
        }
    if (drain && store->drain(600000) != 0) return -1;
    return double(timer.nsecsElapsed()) / 1000.0 / n;
}

// The process's peak and current resident memory, kB.
std::pair<qint64, qint64> memoryKb() {
    QFile f(QStringLiteral("/proc/self/status"));
    qint64 hwm = -1, rss = -1;
    if (!f.open(QIODevice::ReadOnly)) return {hwm, rss};
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) hwm = line.mid(6).trimmed().split(' ').value(0).toLongLong();
        if (line.startsWith("VmRSS:")) rss = line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return {hwm, rss};
}

// Makes the meter's readings back to back, a batch per turn of the event loop, as if decoded from
// frames: each goes through the station to every sink, as a polled one does.
class Pump : public km::StationSink {
public:
    explicit Pump(qint64 readings) : m_readings(readings) {}
    int start(km::Station& station, QString*) override {
        m_station = &station;
        m_timer.start();
        QTimer::singleShot(0, &m_context, [this] { batch(); });
        return 0;
    }
    bool reading(km::StationMeter&, qsizetype, QString*) override { return true; }
    int finish(km::Station&) override { return 0; }
    double seconds() const { return m_seconds; }

private:
    void batch() {
        km::StationMeter& meter = *m_station->meters().front();
        km::MeterSession& session = meter.session();
        for (int i = 0; i < 20000 && m_made < m_readings; ++i) {
            ++m_made;
            session.Panel().MainDisp = QString::number(100000 + m_made % 900000).insert(1, u'.');
            session.Panel().SubDisp = QStringLiteral("20.1");
            session.Panel().Ohm = true;
            session.Panel().UnitA = km::um;
            session.AppendReading();
            for (const qint64 at : {m_readings / 10, m_readings / 2, m_readings})
                if (m_made == at) {
                    const auto [hwm, rss] = memoryKb();
                    std::printf("memory readings %lld vmhwm_kb %lld vmrss_kb %lld table_rows %lld\n",
                                static_cast<long long>(m_made), static_cast<long long>(hwm),
                                static_cast<long long>(rss),
                                static_cast<long long>(session.Table().recordCount()));
                    std::fflush(stdout);
                }
        }
        if (m_made < m_readings) {
            QTimer::singleShot(0, &m_context, [this] { batch(); });
            return;
        }
        m_seconds = double(m_timer.nsecsElapsed()) / 1e9;
        m_station->stop();
    }

    qint64 m_readings, m_made = 0;
    km::Station* m_station = nullptr;
    QObject m_context;
    QElapsedTimer m_timer;
    double m_seconds = 0;
};

int memoryRun(qint64 readings, const QTemporaryDir& dir, bool keepEveryRow, const char* format) {
    km::Handoff handoff;
    km::hid::SimulatedBackend backend;
    km::hid::setBackend(&backend);
    int status = 1;
    {
        km::sim::Simulation sim(backend);
        QString why;
        if (!sim.plug(QStringLiteral("cp2110"), &why)) {
            std::fprintf(stderr, "bench_history: %s\n", qPrintable(why));
            km::hid::setBackend(nullptr);
            return 1;
        }
        const QString file = dir.filePath(QStringLiteral("run.") + QLatin1String(format));
        QFile old(file);
        const bool text = !std::strcmp(format, "txt");
        if (text &&
            (!old.open(QIODevice::WriteOnly) ||
             old.write(
                 "NO\tTime\tMainValue\tMainUnit\tSubValue\r\n1\t2026-12-14 08:00:00\t1.0\tOhm\t20\r\n") < 0))
            return 1;
        old.close();
        km::StationOptions options;
        options.intervalMs = 3600000; // the readings are the pump's, not the sampling clock's
        if (keepEveryRow) options.rowsKept = std::numeric_limits<qsizetype>::max();
        km::Station station(handoff, options);
        if (!station.choose()) return 1;
        station.addSink(std::make_unique<km::JournalSink>(file, km::ExistingOutput::Overwrite));
        auto pump = std::make_unique<Pump>(readings);
        Pump* p = pump.get();
        station.addSink(std::move(pump));
        status = station.run();
        const auto [hwm, rss] = memoryKb();
        std::printf("memory pipeline %lld readings %.1f s (%.2f us/reading); after the end save hwm %lld kB, "
                    "rss %lld kB, file %lld MB (.%s)\n",
                    static_cast<long long>(readings), p->seconds(), p->seconds() * 1e6 / double(readings),
                    static_cast<long long>(hwm), static_cast<long long>(rss),
                    static_cast<long long>(QFileInfo(file).size() >> 20), format);
        QFile::remove(file);
    }
    km::hid::setBackend(nullptr);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 readings = 10000000, m = 10000000;
    int n = 2000;
    bool keepEveryRow = false;  // the table as the window keeps it, for comparison
    const char* format = "txt"; // the output file's kind: txt or xml
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (!std::strcmp(argv[i], "--quick")) {
            readings = 1000000;
            n = 500;
            m = 1000000;
        } else if (!std::strcmp(argv[i], "--keep-every-row")) {
            keepEveryRow = true;
        } else if (!std::strcmp(argv[i], "--format") && more &&
                   (!std::strcmp(argv[i + 1], "txt") || !std::strcmp(argv[i + 1], "xml"))) {
            format = argv[++i];
        } else if (!std::strcmp(argv[i], "--memory") && more) {
            readings = std::atoll(argv[++i]);
        } else if (!std::strcmp(argv[i], "--insert") && more) {
            n = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--stats") && more) {
            m = std::atoll(argv[++i]);
        } else {
            std::fprintf(
                stderr,
                "usage: bench_history [--quick] [--memory R] [--insert N] [--stats M] [--keep-every-row] "
                "[--format txt|xml]\n");
            return 2;
        }
    }
    QTemporaryDir dir;
    if (readings > 0 && memoryRun(readings, dir, keepEveryRow, format) != 0) {
        std::fprintf(stderr, "bench_history: the memory run failed\n");
        return 1;
    }

    StoreTarget sqlite;
    sqlite.kind = StoreTarget::Kind::Sqlite;
    sqlite.path = dir.filePath(QStringLiteral("bench.sqlite"));
    const double sqliteUs = n > 0 ? insertCost(sqlite, n, false) : 0;
    if (n > 0)
        std::printf("insert sqlite (WAL, synchronous=FULL)  %d records  %.1f us/record\n", n, sqliteUs);

    if (!km::test::Postgres::available()) {
        std::printf("postgresql: not installed, skipped\n");
        return sqliteUs < 0;
    }
    km::test::Postgres pg(true);
    if (!pg.init() || pg.sql(QStringLiteral("CREATE DATABASE plant")).isNull()) {
        std::fprintf(stderr, "bench_history: %s\n", qPrintable(pg.why()));
        return 1;
    }
    qputenv("KM305_PG_PASSWORD", km::test::Postgres::kPassword);
    StoreTarget plant;
    QString why;
    parseStoreUrl(pg.url(QStringLiteral("plant")), &plant, &why);
    plant.path = dir.filePath(QStringLiteral("spool.sqlite"));
    // At least one: the store makes the tables the stats figure reads.
    const double pgUs = insertCost(plant, std::max(n, 1), true);
    if (n > 0)
        std::printf("insert postgresql (spool + server, fsync on)  %d records  %.1f us/record\n", n, pgUs);
    if (m <= 0) return 0;

    PgClient::Failure failure;
    auto client = PgClient::connect(plant, km::test::Postgres::kPassword, 10000, nullptr, &failure, &why);
    if (!client) {
        std::fprintf(stderr, "bench_history: %s\n", qPrintable(why));
        return 1;
    }
    // M readings made on the server itself, then read back by stats --store.
    if (!client->exec(
            QStringLiteral("INSERT INTO readings (id, run_id, meter_serial, seq, time, t_ms, value_ohms, "
                           "verdict, comparator) SELECT 'gen/' || g, 'gen', 'G', g, 't', g, "
                           "1e-4 + random() * 1e-6, 'none', 'none' FROM generate_series(1, %1) g")
                .arg(m)
                .toUtf8(),
            {}, 3600000, &why) ||
        !client->exec("VACUUM ANALYZE readings", {}, 3600000, &why)) {
        std::fprintf(stderr, "bench_history: %s\n", qPrintable(why));
        return 1;
    }
    HistoryFilter generated;
    generated.meter = QStringLiteral("G");
    QString out, err;
    QTextStream os(&out), es(&err);
    const char* const aggregate =
        "SELECT avg(value_ohms), stddev_samp(value_ohms) FROM readings WHERE meter_serial = 'G'";
    // Once before either is timed: both then read the table from the same cache.
    client->exec(aggregate, {}, 600000, &why, [](const Row&) { return true; });
    QElapsedTimer timer;
    timer.start();
    const int status = km::RunStoreStats(plant, generated, {}, true, os, es);
    const double statsMs = double(timer.nsecsElapsed()) / 1e6;
    if (status != 0) {
        std::fprintf(stderr, "bench_history: %s\n", qPrintable(err));
        return 1;
    }
    timer.restart();
    client->exec(aggregate, {}, 600000, &why, [](const Row&) { return true; });
    const double warmMs = double(timer.nsecsElapsed()) / 1e6;
    Row params;
    const QByteArray ordered =
        "SELECT count(*), sum(ohms) FROM (" + valuesSql(generated, Dialect::Postgres, &params) + ") q";
    timer.restart();
    client->exec(ordered, params, 600000, &why, [](const Row&) { return true; });
    // What stats asks of the server before a value reaches the program: every row in time order.
    std::printf("ordered read on the server alone %.0f ms (aggregate %.0f ms)\n",
                double(timer.nsecsElapsed()) / 1e6, warmMs);
    timer.restart();
    client->exec(aggregate, {}, 600000, &why, [](const Row&) { return true; });
    const double sqlMs = double(timer.nsecsElapsed()) / 1e6;
    std::printf("stats --store postgresql  %lld readings  %.0f ms\n", static_cast<long long>(m), statsMs);
    std::printf("SELECT avg(v), stddev_samp(v)  %lld readings  %.0f ms  (stats --store / SQL: %.1fx)\n",
                static_cast<long long>(m), sqlMs, statsMs / sqlMs);
    return 0;
}
