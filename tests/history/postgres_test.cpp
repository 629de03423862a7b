// SPDX-License-Identifier: GPL-3.0-or-later
// The spool and the forwarder against a real PostgreSQL 15 that the test makes, stops and
// starts again: every row reaches the server once, in the order stored, whatever the server
// did meanwhile; a server that refuses the station is told at once.

#include "historystore.h"
#include "postgres.h"
#include "rows.h"
#include "sqlitestore.h"

#include <QDateTime>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>

using namespace km::history;
using km::test::Postgres;

namespace {

void runPlain(const QString& program, const QStringList& args) {
    QProcess p;
    km::test::plainFork(p);
    p.start(program, args);
    p.waitForFinished(30000);
}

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

class PostgresStore : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Postgres::available()) GTEST_SKIP() << "no PostgreSQL 15 (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(m_pg.init()) << m_pg.why().toStdString();
        ASSERT_FALSE(m_pg.sql(QStringLiteral("CREATE DATABASE plant")).isNull()) << m_pg.why().toStdString();
        qputenv("KM305_PG_PASSWORD", Postgres::kPassword);
    }
    void TearDown() override { qunsetenv("KM305_PG_PASSWORD"); }

    StoreTarget target(const QString& db = QStringLiteral("plant"), const QString& query = {}) {
        StoreTarget t;
        QString why;
        EXPECT_TRUE(parseStoreUrl(m_pg.url(db, query), &t, &why)) << why.toStdString();
        t.path = m_dir.filePath(QStringLiteral("spool.sqlite"));
        return t;
    }
    std::unique_ptr<HistoryStore> open(const StoreTarget& t, QString* why) {
        return HistoryStore::open(
            t,
            [this](const QString& line) {
                std::lock_guard lock(m_mutex);
                m_notes << line;
            },
            why, 5000);
    }
    static ReadingRow reading(const QString& meter, qint64 seq) {
        ReadingRow r;
        r.runId = QStringLiteral("run");
        r.id = QStringLiteral("run/%1/%2").arg(meter).arg(seq);
        r.meterSerial = meter;
        r.seq = seq;
        r.timeMs = 1797000000000 + seq;
        r.time = QDateTime::fromMSecsSinceEpoch(r.timeMs).toString(Qt::ISODateWithMs);
        r.ohms = 1e-4 * double(seq) + 0.1 + 0.2; // needs all 17 digits
        r.verdict = r.comparator = QStringLiteral("none");
        return r;
    }
    // The rows as the server holds them, in the order it took them (a fresh heap, only inserts).
    QList<QByteArray> serverRows(const QString& where = QStringLiteral("true")) {
        const QByteArray out =
            m_pg.sql(QStringLiteral("SELECT id FROM readings WHERE %1 ORDER BY ctid").arg(where),
                     QStringLiteral("plant"));
        return out.trimmed().isEmpty() ? QList<QByteArray>{} : out.trimmed().split('\n');
    }
    QStringList notes() {
        std::lock_guard lock(m_mutex);
        return m_notes;
    }

    Postgres m_pg;
    QTemporaryDir m_dir;
    std::mutex m_mutex;
    QStringList m_notes;
};

} // namespace

TEST_F(PostgresStore, EveryRowOnceInOrderAcrossAStoppedServer) {
    QString why;
    auto store = open(target(), &why);
    ASSERT_TRUE(store) << why.toStdString();
    ASSERT_TRUE(store->beginRun({"run", "st", "host", "t", 1, "log", "2.01"}, &why));
    for (int i = 1; i <= 50; ++i)
        for (const char* m : {"A", "B"})
            ASSERT_TRUE(store->addReading(reading(QLatin1String(m), i), &why)) << why.toStdString();
    store->settle(20000);
    EXPECT_EQ(store->waiting(), 0);
    ASSERT_TRUE(m_pg.stop()) << m_pg.why().toStdString();
    // Stored while the server is away: they wait in the spool, and logging does not wait.
    for (int i = 51; i <= 120; ++i)
        for (const char* m : {"A", "B"})
            ASSERT_TRUE(store->addReading(reading(QLatin1String(m), i), &why)) << why.toStdString();
    EXPECT_GT(store->waiting(), 0);
    ASSERT_TRUE(m_pg.start()) << m_pg.why().toStdString();
    ASSERT_TRUE(store->endRun("end", 2, &why));
    EXPECT_EQ(store->drain(30000), 0);
    for (const char* m : {"A", "B"}) {
        const QList<QByteArray> rows =
            serverRows(QStringLiteral("meter_serial = '%1'").arg(QLatin1String(m)));
        ASSERT_EQ(rows.size(), 120) << m;
        for (int i = 0; i < 120; ++i)
            EXPECT_EQ(rows[i], QStringLiteral("run/%1/%2").arg(QLatin1String(m)).arg(i + 1).toUtf8());
    }
    EXPECT_EQ(m_pg.sql(QStringLiteral("SELECT count(DISTINCT id), count(*) FROM readings"), "plant"),
              "240|240\n");
    // Every bit of the value, as the spool holds it.
    EXPECT_EQ(
        m_pg.sql(QStringLiteral("SELECT value_ohms = 0.0007 + 0.1 + 0.2 FROM readings WHERE id = 'run/A/7'"),
                 "plant"),
        QByteArray(reading("A", 7).ohms == 0.0007 + 0.1 + 0.2 ? "t\n" : "f\n"));
    EXPECT_EQ(m_pg.sql(QStringLiteral("SELECT ended FROM runs"), "plant"), "end\n");
    const QStringList said = notes();
    EXPECT_TRUE(said.join(u'\n').contains(QLatin1String("is away"))) << said.join(u'\n').toStdString();
    EXPECT_TRUE(said.join(u'\n').contains(QLatin1String("is back"))) << said.join(u'\n').toStdString();
}

TEST_F(PostgresStore, ServerAwayAtTheStartTakesTheRowsOnceBack) {
    ASSERT_TRUE(m_pg.stop());
    QString why;
    auto store = open(target(), &why);
    ASSERT_TRUE(store) << why.toStdString(); // away is no refusal
    for (int i = 1; i <= 10; ++i)
        ASSERT_TRUE(store->addReading(reading("A", i), &why));
    // The end with the server still away: bounded, and the rows are still in the spool.
    EXPECT_EQ(store->drain(1500), 10);
    store.reset();
    ASSERT_TRUE(m_pg.start());
    // A later run sends what waited (the schema made then), before its own rows.
    store = open(target(), &why);
    ASSERT_TRUE(store) << why.toStdString();
    ASSERT_TRUE(store->addReading(reading("A", 11), &why));
    EXPECT_EQ(store->drain(30000), 0);
    const QList<QByteArray> rows = serverRows();
    ASSERT_EQ(rows.size(), 11);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(rows[i], QStringLiteral("run/A/%1").arg(i + 1).toUtf8());
}

// A crash after the server committed a batch and before the spool let go of it sends the
// batch again: the server keeps one row of each.
TEST_F(PostgresStore, RowsSentAgainAreStoredOnce) {
    QString why;
    auto store = open(target(), &why);
    ASSERT_TRUE(store) << why.toStdString();
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(store->addReading(reading("A", i), &why));
    EXPECT_EQ(store->drain(30000), 0);
    store.reset();
    const StoreTarget t = target();
    runPlain(QStringLiteral("sqlite3"),
             {t.path, QStringLiteral("INSERT INTO outbox (target, tbl, row_key) SELECT '%1', 'readings', id "
                                     "FROM readings ORDER BY seq")
                          .arg(QString::fromUtf8(queueName(t)))});
    store = open(t, &why);
    ASSERT_TRUE(store) << why.toStdString();
    EXPECT_EQ(store->waiting(), 5);
    ASSERT_TRUE(store->addReading(reading("A", 6), &why));
    EXPECT_EQ(store->drain(30000), 0);
    EXPECT_EQ(m_pg.sql(QStringLiteral("SELECT count(*), count(DISTINCT id) FROM readings"), "plant"),
              "6|6\n");
}

TEST_F(PostgresStore, RefusalsAreToldAtOnce) {
    struct Case {
        const char* password;
        QString db, query;
        const char* words;
    };
    const Case cases[] = {
        {"wrong", QStringLiteral("plant"), {}, "password authentication failed"},
        {Postgres::kPassword, QStringLiteral("nosuch"), {}, "\"nosuch\" does not exist"},
        {Postgres::kPassword, QStringLiteral("plant"), QStringLiteral("?sslmode=require"),
         "server does not support SSL"},
    };
    for (const Case& c : cases) {
        qputenv("KM305_PG_PASSWORD", c.password);
        QString why;
        EXPECT_FALSE(open(target(c.db, c.query), &why)) << c.words;
        EXPECT_TRUE(why.contains(QLatin1String(c.words))) << why.toStdString();
        EXPECT_FALSE(why.contains(u'\n'));
        EXPECT_FALSE(why.contains(QLatin1String(c.password)) && QByteArray(c.password) == "wrong");
    }
    // A server whose tables a newer km305 made.
    qputenv("KM305_PG_PASSWORD", Postgres::kPassword);
    QString why;
    ASSERT_TRUE(open(target(), &why)) << why.toStdString();
    m_pg.sql(QStringLiteral("UPDATE km305_schema SET version = 99"), QStringLiteral("plant"));
    EXPECT_FALSE(open(target(), &why));
    EXPECT_TRUE(why.contains(QLatin1String("made by a newer km305"))) << why.toStdString();
}

TEST_F(PostgresStore, HistoryReadsTheServer) {
    QString why;
    auto store = open(target(), &why);
    ASSERT_TRUE(store) << why.toStdString();
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(store->addReading(reading(i == 2 ? "B" : "A", i), &why));
    PartRecord rec;
    rec.id = QStringLiteral("rec1");
    rec.runId = QStringLiteral("run");
    rec.meterSerial = QStringLiteral("A");
    rec.time = QStringLiteral("t");
    rec.timeMs = 1797000000010;
    rec.partId = QStringLiteral("A1234");
    rec.lot = QStringLiteral("L7");
    rec.correctedOhms = 0.25;
    rec.verdict = QStringLiteral("PASS");
    ASSERT_TRUE(store->addRecord(rec, &why));
    EXPECT_EQ(store->drain(30000), 0);
    for (const auto& [filter, expected] : std::vector<std::pair<HistoryFilter, QStringList>>{
             {{}, {"run/A/1", "run/B/2", "run/A/3", "rec1"}},
             {filter({}, {}, QStringLiteral("A"), std::nullopt, std::nullopt),
              {"run/A/1", "run/A/3", "rec1"}},
             {filter({}, QStringLiteral("A1234"), {}, std::nullopt, std::nullopt), {"rec1"}},
             {filter({}, {}, {}, 1797000000002, 1797000000003), {"run/B/2", "run/A/3"}}}) {
        QStringList got;
        ASSERT_TRUE(readHistory(
            target(), filter,
            [&](const HistoryRow& r) {
                got << r.id;
                return true;
            },
            &why))
            << why.toStdString();
        EXPECT_EQ(got, expected);
    }
}
