// SPDX-License-Identifier: GPL-3.0-or-later
// The station database's own file, read back with the sqlite3 program where it can be; the
// --store URL, --since/--until and the reading of libpq's failures.

#include "historystore.h"
#include "pgclient.h"
#include "rows.h"
#include "sqlitestore.h"
#include "storeurl.h"

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace km::history;

namespace {

HistoryFilter filter(QString lot = {}, QString part = {}, QString meter = {},
                     std::optional<qint64> since = {}, std::optional<qint64> until = {}) {
    HistoryFilter f;
    f.lot = lot;
    f.part = part;
    f.meter = meter;
    f.sinceMs = since;
    f.untilMs = until;
    return f;
}

// The sqlite3 program's answer (-batch, one value per line), an oracle we did not write.
QByteArray sqliteProgram(const QString& file, const QString& sql) {
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), file, sql});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        ADD_FAILURE() << "sqlite3 " << sql.toStdString() << ": " << p.readAllStandardError().toStdString();
        return {};
    }
    return p.readAllStandardOutput().trimmed();
}

ReadingRow reading(const QString& run, const QString& meter, qint64 seq, qint64 ms,
                   std::optional<double> ohms) {
    ReadingRow r;
    r.id = QStringLiteral("%1/%2/%3").arg(run, meter).arg(seq);
    r.runId = run;
    r.meterSerial = meter;
    r.seq = seq;
    r.timeMs = ms;
    r.time = QDateTime::fromMSecsSinceEpoch(ms).toString(Qt::ISODateWithMs);
    r.main = QStringLiteral("0.1234");
    r.unit = QStringLiteral("mOhm");
    r.ohms = ohms;
    r.verdict = QStringLiteral("none");
    r.comparator = QStringLiteral("none");
    return r;
}

PartRecord record(const QString& id, const QString& meter, const QString& part, const QString& lot, qint64 ms,
                  double corrected) {
    PartRecord r;
    r.id = id;
    r.runId = QStringLiteral("run1");
    r.meterSerial = meter;
    r.seq = 1;
    r.timeMs = ms;
    r.time = QDateTime::fromMSecsSinceEpoch(ms).toString(Qt::ISODateWithMs);
    r.partId = part;
    r.lot = lot;
    r.operatorName = QStringLiteral("ann");
    r.rawOhms = corrected + 1e-6;
    r.correctedOhms = corrected;
    r.offsetOhms = -1e-6;
    r.temperatureC = 23.5;
    r.limitLow = 0.0;
    r.limitHigh = 1.0;
    r.verdict = QStringLiteral("PASS");
    return r;
}

std::vector<QString> ids(SqliteStore& store, const HistoryFilter& f) {
    std::vector<QString> out;
    QString why;
    EXPECT_TRUE(store.query(
        f,
        [&](const HistoryRow& r) {
            out.push_back(r.id);
            return true;
        },
        &why))
        << why.toStdString();
    return out;
}

} // namespace

TEST(StoreUrl, Cases) {
    struct Case {
        const char* url;
        bool ok;
        StoreTarget::Kind kind;
        const char* param; // key=value expected among libpq's, or the error's words
    };
    const Case cases[] = {
        {"none", true, StoreTarget::Kind::None, ""},
        {"sqlite:/tmp/x.sqlite", true, StoreTarget::Kind::Sqlite, ""},
        {"sqlite:", false, {}, "needs a file"},
        {"postgresql://qc@db.plant/line3", true, StoreTarget::Kind::Postgres, "port=5432"},
        {"postgresql://qc@db.plant:6543/line3", true, StoreTarget::Kind::Postgres, "port=6543"},
        {"postgresql://qc@db.plant/line3?sslmode=verify-full", true, StoreTarget::Kind::Postgres,
         "sslmode=verify-full"},
        {"postgresql://qc@[::1]:6543/line3", true, StoreTarget::Kind::Postgres, "host=::1"},
        {"postgresql://qc:hunter2@db.plant/line3", false, {}, "no password in the URL"},
        {"postgresql://qc:@db.plant/line3", false, {}, "no password in the URL"},
        {"postgresql://qc@db.plant:/line3", false, {}, "port left empty"},
        {"postgresql://qc@db.plant/line3?password=x", false, {}, "unknown parameter password"},
        {"postgresql://qc@db.plant/line3?passfile=/etc/shadow", false, {}, "unknown parameter passfile"},
        {"postgresql://db.plant/line3", false, {}, "user and the host"},
        {"postgresql://qc@db.plant/", false, {}, "one database name"},
        {"mysql://qc@db.plant/line3", false, {}, "none, sqlite:PATH or postgresql://"},
    };
    for (const Case& c : cases) {
        StoreTarget t;
        QString why;
        const bool ok = parseStoreUrl(QString::fromUtf8(c.url), &t, &why);
        EXPECT_EQ(ok, c.ok) << c.url << ": " << why.toStdString();
        if (!ok) {
            EXPECT_TRUE(why.contains(QLatin1String(c.param))) << c.url << ": " << why.toStdString();
            EXPECT_FALSE(why.contains(QLatin1String("hunter2"))) << why.toStdString();
            continue;
        }
        EXPECT_EQ(t.kind, c.kind) << c.url;
        if (*c.param) {
            const QList<QByteArray> kv = QByteArray(c.param).split('=');
            EXPECT_EQ(t.pgParam(kv[0].constData()), kv[1]) << c.url;
        }
    }
}

TEST(StoreUrl, PasswordFromTheEnvironmentOrItsFile) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("pw"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("s3cret\r\nsecond line\n");
    f.close();
    qunsetenv("KM305_PG_PASSWORD");
    qputenv("KM305_PG_PASSWORD_FILE", file.toUtf8());
    QByteArray pw;
    QString why;
    ASSERT_TRUE(pgPasswordFromEnvironment(&pw, &why));
    EXPECT_EQ(pw, "s3cret");
    qputenv("KM305_PG_PASSWORD", "direct");
    ASSERT_TRUE(pgPasswordFromEnvironment(&pw, &why));
    EXPECT_EQ(pw, "direct");
    qunsetenv("KM305_PG_PASSWORD");
    qputenv("KM305_PG_PASSWORD_FILE", dir.filePath(QStringLiteral("missing")).toUtf8());
    EXPECT_FALSE(pgPasswordFromEnvironment(&pw, &why));
    EXPECT_TRUE(why.contains(QLatin1String("KM305_PG_PASSWORD_FILE")));
    qunsetenv("KM305_PG_PASSWORD_FILE");
}

TEST(StoreUrl, SinceAndUntil) {
    const QDateTime noon(QDate(2026, 12, 14), QTime(12, 0));
    struct Case {
        const char* text;
        bool endOfDay;
        std::optional<qint64> ms;
    };
    const Case cases[] = {
        {"2026-12-14", false, QDate(2026, 12, 14).startOfDay().toMSecsSinceEpoch()},
        {"2026-12-14", true, QDate(2026, 12, 15).startOfDay().toMSecsSinceEpoch() - 1},
        {"2026-12-14T12:00", false, noon.toMSecsSinceEpoch()},
        {"2026-12-14 12:00:00", false, noon.toMSecsSinceEpoch()},
        {"2026-12-14T12:00:00Z", false,
         QDateTime(QDate(2026, 12, 14), QTime(12, 0), Qt::UTC).toMSecsSinceEpoch()},
        {"2026-12-14T12:00:00+01:00", false,
         QDateTime(QDate(2026, 12, 14), QTime(11, 0), Qt::UTC).toMSecsSinceEpoch()},
        {"yesterday", false, std::nullopt},
        {"2026-13-01", false, std::nullopt},
        {"2026-12-14T25:00", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const Case& c : cases) {
        QString why;
        EXPECT_EQ(parseWhen(QString::fromUtf8(c.text), c.endOfDay, &why), c.ms) << c.text;
        if (!c.ms) {
            EXPECT_FALSE(why.isEmpty());
        }
    }
}

// libpq's own messages (PostgreSQL 15), as the station sees them.
TEST(PgFailure, AwayOrRefused) {
    using F = PgClient::Failure;
    const std::pair<const char*, F> cases[] = {
        {"connection to server at \"127.0.0.1\", port 5432 failed: Connection refused Is the server running "
         "on that "
         "host and accepting TCP/IP connections?",
         F::Away},
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL: the database system is starting up",
         F::Away},
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL: the database system is shutting "
         "down",
         F::Away},
        {"could not translate host name \"db.plant\" to address: Name or service not known", F::Away},
        {"no answer from 10.0.0.9:5432/line3 within 5 s", F::Away},
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL: password authentication failed for "
         "user "
         "\"km305\"",
         F::Refused},
        {"connection to server at \"127.0.0.1\", port 5432 failed: fe_sendauth: no password supplied",
         F::Refused},
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL: database \"nosuch\" does not exist",
         F::Refused},
        {"connection to server at \"127.0.0.1\", port 5432 failed: server does not support SSL, but SSL was "
         "required",
         F::Refused},
        {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL: no pg_hba.conf entry for host "
         "\"10.0.0.2\"",
         F::Refused},
    };
    for (const auto& [message, expected] : cases)
        EXPECT_EQ(classifyPgFailure(QString::fromUtf8(message)), expected) << message;
}

TEST(SqliteStore, FileIsWalVersionedAndEachKeyStoredOnce) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("sub/folder/station.sqlite")); // folders made
    QString why;
    auto store = SqliteStore::open(file, &why);
    ASSERT_TRUE(store) << why.toStdString();
    const ReadingRow r = reading(QStringLiteral("run1"), QStringLiteral("SIM0001"), 1, 1000, 1.2345e-4);
    ASSERT_TRUE(store->insert(TableId::Readings, toRow(r), {}, &why)) << why.toStdString();
    ReadingRow again = r;
    again.ohms = 99.0; // the same ID again: the first one stays
    ASSERT_TRUE(store->insert(TableId::Readings, toRow(again), {}, &why)) << why.toStdString();
    // Read by another program while ours still has the file open: every commit is in it.
    EXPECT_EQ(sqliteProgram(file, QStringLiteral("PRAGMA journal_mode")), "wal");
    EXPECT_EQ(sqliteProgram(file, QStringLiteral("PRAGMA user_version")), QByteArray::number(kSchemaVersion));
    EXPECT_EQ(sqliteProgram(file, QStringLiteral("SELECT count(*), value_ohms FROM readings")),
              "1|0.00012345");
    EXPECT_EQ(sqliteProgram(file, QStringLiteral("PRAGMA integrity_check")), "ok");
    store.reset();
    // Opened again: no migration runs twice, the row is there.
    store = SqliteStore::open(file, &why);
    ASSERT_TRUE(store) << why.toStdString();
    EXPECT_EQ(ids(*store, {}), std::vector<QString>{r.id});
}

TEST(SqliteStore, RefusesNewerAndForeignFiles) {
    QTemporaryDir dir;
    const QString newer = dir.filePath(QStringLiteral("newer.sqlite"));
    QString why;
    ASSERT_TRUE(SqliteStore::open(newer, &why)) << why.toStdString();
    sqliteProgram(newer, QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion + 1));
    EXPECT_FALSE(SqliteStore::open(newer, &why));
    EXPECT_TRUE(why.contains(QLatin1String("made by a newer km305"))) << why.toStdString();
    EXPECT_FALSE(why.contains(u'\n'));
    EXPECT_FALSE(SqliteStore::openForReading(newer, &why));
    // Left as it was.
    EXPECT_EQ(sqliteProgram(newer, QStringLiteral("PRAGMA user_version")),
              QByteArray::number(kSchemaVersion + 1));

    const QString foreign = dir.filePath(QStringLiteral("foreign.sqlite"));
    sqliteProgram(foreign, QStringLiteral("CREATE TABLE accounts (name TEXT)"));
    EXPECT_FALSE(SqliteStore::open(foreign, &why));
    EXPECT_TRUE(why.contains(QLatin1String("not a station database"))) << why.toStdString();
    EXPECT_EQ(sqliteProgram(foreign, QStringLiteral("SELECT name FROM sqlite_master")), "accounts");

    const QString text = dir.filePath(QStringLiteral("notes.sqlite"));
    QFile f(text);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(4096, 'x'));
    f.close();
    EXPECT_FALSE(SqliteStore::open(text, &why));
    EXPECT_TRUE(why.contains(text)) << why.toStdString();

    // An empty file (made by touch) is a new database.
    const QString empty = dir.filePath(QStringLiteral("empty.sqlite"));
    QFile e(empty);
    ASSERT_TRUE(e.open(QIODevice::WriteOnly));
    e.close();
    EXPECT_TRUE(SqliteStore::open(empty, &why)) << why.toStdString();
}

TEST(SqliteStore, OutboxKeepsOrderAndEveryBitOfTheValue) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("s.sqlite"));
    QString why;
    auto store = SqliteStore::open(file, &why);
    ASSERT_TRUE(store);
    const QByteArray q = "postgresql://u@h:5432/d";
    const double odd = 0.1 + 0.2; // 0.30000000000000004: 17 digits to survive
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(
            store->insert(TableId::Readings, toRow(reading("r", "M", i, i * 1000, odd * i)), q, &why));
    ASSERT_TRUE(store->insert(TableId::Readings, toRow(reading("r", "N", 1, 9000, 1.0)), {}, &why));
    EXPECT_EQ(store->pendingCount(q), 5);
    EXPECT_EQ(store->pendingCount("postgresql://other@h:5432/d"), 0);
    std::vector<OutboxEntry> batch;
    ASSERT_TRUE(store->pending(q, 3, &batch, &why));
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0].key, "r/M/1");
    EXPECT_EQ(batch[2].key, "r/M/3");
    Row row;
    ASSERT_TRUE(store->load(batch[0].table, batch[0].key, &row, &why));
    EXPECT_EQ(std::get<double>(row[11]), odd);
    ASSERT_TRUE(store->done(q, batch.back().seq, &why));
    ASSERT_TRUE(store->pending(q, 10, &batch, &why));
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].key, "r/M/4");
}

TEST(SqliteStore, FiltersSelectRecordsAndReadings) {
    QTemporaryDir dir;
    QString why;
    auto store = SqliteStore::open(dir.filePath(QStringLiteral("s.sqlite")), &why);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->insert(TableId::Records, toRow(record("a", "M1", "P1", "L1", 1000, 0.5)), {}, &why));
    ASSERT_TRUE(store->insert(TableId::Records, toRow(record("b", "M2", "P2", "L1", 3000, 0.6)), {}, &why));
    ASSERT_TRUE(store->insert(TableId::Records, toRow(record("c", "M1", "P3", "L2", 5000, 0.7)), {}, &why));
    ASSERT_TRUE(store->insert(TableId::Readings, toRow(reading("r", "M1", 1, 2000, 0.1)), {}, &why));
    ASSERT_TRUE(store->insert(TableId::Readings, toRow(reading("r", "M2", 1, 4000, std::nullopt)), {}, &why));
    struct Case {
        HistoryFilter f;
        std::vector<QString> ids;
    };
    const Case cases[] = {
        {{}, {"a", "r/M1/1", "b", "r/M2/1", "c"}},
        {filter(QStringLiteral("L1"), {}, {}, std::nullopt, std::nullopt), {"a", "b"}},
        {filter({}, QStringLiteral("P3"), {}, std::nullopt, std::nullopt), {"c"}},
        {filter({}, {}, QStringLiteral("M1"), std::nullopt, std::nullopt), {"a", "r/M1/1", "c"}},
        {filter({}, {}, {}, 2000, 4000), {"r/M1/1", "b", "r/M2/1"}},
        {filter(QStringLiteral("L1"), {}, QStringLiteral("M2"), std::nullopt, std::nullopt), {"b"}},
        {filter({}, {}, QStringLiteral("M1'; DROP TABLE records; --"), std::nullopt, std::nullopt), {}},
        {filter(QStringLiteral("nothing"), {}, {}, std::nullopt, std::nullopt), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ids(*store, c.f), c.ids) << c.f.lot.toStdString() << " " << c.f.meter.toStdString();
    // A record reads back with its corrected value and its limits.
    std::vector<HistoryRow> rows;
    ASSERT_TRUE(store->query(
        filter({}, QStringLiteral("P1"), {}, std::nullopt, std::nullopt),
        [&](const HistoryRow& r) {
            rows.push_back(r);
            return true;
        },
        &why));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, HistoryRow::Kind::Record);
    EXPECT_EQ(rows[0].ohms, 0.5);
    EXPECT_EQ(rows[0].rawOhms, 0.5 + 1e-6);
    EXPECT_EQ(rows[0].limitHigh, 1.0);
    EXPECT_EQ(rows[0].operatorName, QStringLiteral("ann"));
}

TEST(HistoryStore, RunsStartAndEnd) {
    QTemporaryDir dir;
    StoreTarget t;
    t.kind = StoreTarget::Kind::Sqlite;
    t.path = dir.filePath(QStringLiteral("s.sqlite"));
    QString why;
    auto store = HistoryStore::open(
        t, [](const QString&) {}, &why);
    ASSERT_TRUE(store) << why.toStdString();
    ASSERT_TRUE(store->beginRun(
        {"run-1", "st", "host", "2026-12-14T08:00:00.000+00:00", 1, "log --all", "2.01"}, &why));
    ASSERT_TRUE(store->addMeter({"SIM0001", "CP2110", "sim:hidraw0"}, &why));
    ASSERT_TRUE(store->addMeter({"SIM0001", "CP2110", "sim:hidraw0"}, &why)); // a second run's meter
    ASSERT_TRUE(store->endRun("2026-12-14T09:00:00.000+00:00", 2, &why));
    EXPECT_EQ(
        sqliteProgram(t.path, QStringLiteral("SELECT count(*), ended, options, program_version FROM runs")),
        "1|2026-12-14T09:00:00.000+00:00|log --all|2.01");
    EXPECT_EQ(sqliteProgram(t.path, QStringLiteral("SELECT count(*) FROM meters")), "1");
    EXPECT_EQ(store->drain(1000), 0);
}
