// SPDX-License-Identifier: GPL-3.0-or-later
// The station database's costs, one line per figure:
//   insert      a reading stored and committed through HistoryStore, per record: SQLite (WAL,
//               synchronous = FULL: one sync per record), and PostgreSQL end to end (spool, the
//               forwarder, the server's commit; fsync on), until the server holds them all
//   stats       `stats --store` (RunStoreStats: every value read and the SPC figures) over M
//               readings on the server, beside PostgreSQL's own SELECT avg(v), stddev_samp(v)
// Usage: bench_history [records to insert, default 2000] [readings for stats, default 1000000]
#include "historycommand.h"
#include "historystore.h"
#include "pgclient.h"
#include "postgres.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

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

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    const qint64 m = argc > 2 ? std::atoll(argv[2]) : 1000000;
    QTemporaryDir dir;

    StoreTarget sqlite;
    sqlite.kind = StoreTarget::Kind::Sqlite;
    sqlite.path = dir.filePath(QStringLiteral("bench.sqlite"));
    const double sqliteUs = insertCost(sqlite, n, false);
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
    const double pgUs = insertCost(plant, n, true);
    std::printf("insert postgresql (spool + server, fsync on)  %d records  %.1f us/record\n", n, pgUs);

    // M readings made on the server itself, then read back by stats --store.
    if (pg.sql(QStringLiteral(
                   "INSERT INTO readings (id, run_id, meter_serial, seq, time, t_ms, value_ohms, verdict, "
                   "comparator) SELECT 'gen/' || g, 'gen', 'G', g, 't', g, 1e-4 + random() * 1e-6, "
                   "'none', 'none' FROM generate_series(1, %1) g")
                   .arg(m),
               QStringLiteral("plant"))
            .isNull()) {
        std::fprintf(stderr, "bench_history: %s\n", qPrintable(pg.why()));
        return 1;
    }
    pg.sql(QStringLiteral("VACUUM ANALYZE readings"), QStringLiteral("plant"));
    HistoryFilter generated;
    generated.meter = QStringLiteral("G");
    QString out, err;
    QTextStream os(&out), es(&err);
    QElapsedTimer timer;
    timer.start();
    const int status = km::RunStoreStats(plant, generated, {}, true, os, es);
    const double statsMs = double(timer.nsecsElapsed()) / 1e6;
    if (status != 0) {
        std::fprintf(stderr, "bench_history: %s\n", qPrintable(err));
        return 1;
    }
    PgClient::Failure failure;
    auto client = PgClient::connect(plant, km::test::Postgres::kPassword, 10000, nullptr, &failure, &why);
    if (!client) return 1;
    timer.restart();
    client->exec("SELECT avg(value_ohms), stddev_samp(value_ohms) FROM readings WHERE meter_serial = 'G'", {},
                 600000, &why, [](const Row&) { return true; });
    const double sqlMs = double(timer.nsecsElapsed()) / 1e6;
    std::printf("stats --store postgresql  %lld readings  %.0f ms\n", static_cast<long long>(m), statsMs);
    std::printf("SELECT avg(v), stddev_samp(v)  %lld readings  %.0f ms  (stats --store / SQL: %.1fx)\n",
                static_cast<long long>(m), sqlMs, statsMs / sqlMs);
    return 0;
}
