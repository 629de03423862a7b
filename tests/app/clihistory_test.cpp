// SPDX-License-Identifier: GPL-3.0-or-later
// km305 log --store as a user runs it: the SQLite file read back with the sqlite3 program, and
// a real PostgreSQL 15 that refuses the station, goes away and comes back mid-run, or outlives
// a km305 killed with SIGKILL. The meters are simulated, one reading a second each.
#include "km305process.h"
#include "postgres.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using km::test::Outcome;
using km::test::Postgres;
using km::test::runKm305;

namespace {

QByteArray sqliteProgram(const QString& file, const QString& sql) {
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), file, sql});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        ADD_FAILURE() << "sqlite3 " << sql.toStdString() << ": " << p.readAllStandardError().toStdString();
    return p.readAllStandardOutput().trimmed();
}

// km305 running in the background, its rows counted as they are printed.
class Running {
public:
    Running(const QStringList& args, const QProcessEnvironment& env) {
        m_p.setProcessEnvironment(env);
        m_p.start(km::test::km305Program(), args);
    }
    ~Running() {
        if (m_p.state() != QProcess::NotRunning) {
            m_p.kill();
            m_p.waitForFinished();
        }
    }
    // Waits (for output, not for time) until n rows were printed in all; false when it ended first.
    bool waitForRows(int n) {
        while (m_rows < n) {
            while (m_p.canReadLine()) {
                m_out += m_p.readLine();
                ++m_rows;
            }
            if (m_rows >= n) break;
            if (!m_p.waitForReadyRead(30000)) return false;
        }
        return true;
    }
    int finish() {
        EXPECT_TRUE(m_p.waitForFinished(90000));
        m_out += m_p.readAllStandardOutput();
        return m_p.exitStatus() == QProcess::NormalExit ? m_p.exitCode() : -1;
    }
    void killHard() {
        m_p.kill(); // SIGKILL
        m_p.waitForFinished();
        m_out += m_p.readAllStandardOutput();
    }
    int rowsPrinted() const { return int(m_out.count('\n')); }
    QByteArray err() { return m_p.readAllStandardError(); }

private:
    QProcess m_p;
    QByteArray m_out;
    int m_rows = 0;
};

class CliHistory : public ::testing::Test {
protected:
    void SetUp() override {
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir.filePath(QStringLiteral("data")));
        m_env.insert(QStringLiteral("KM305_PG_PASSWORD"), QLatin1String(Postgres::kPassword));
    }
    QString spool() const { return m_dir.filePath(QStringLiteral("data/km305/station.sqlite")); }
    void startPostgres() {
        if (!Postgres::available()) GTEST_SKIP() << "no PostgreSQL 15 (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(m_pg.init()) << m_pg.why().toStdString();
        ASSERT_FALSE(m_pg.sql(QStringLiteral("CREATE DATABASE plant")).isNull()) << m_pg.why().toStdString();
    }
    QByteArray plant(const QString& sql) { return m_pg.sql(sql, QStringLiteral("plant")).trimmed(); }

    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
    Postgres m_pg;
};

} // namespace

TEST_F(CliHistory, LogStoresEveryReadingInTheFileAndHistoryReadsItBack) {
    const QString file = m_dir.filePath(QStringLiteral("station.sqlite"));
    const Outcome r = runKm305({"log", "--simulate=cp2110*2", "--all", "--count", "3", "--limits",
                                "0.1m:0.2m", "--store", "sqlite:" + file},
                               m_env);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    ASSERT_EQ(r.out.count('\n'), 6);
    EXPECT_EQ(sqliteProgram(file, QStringLiteral("SELECT count(*), count(DISTINCT id) FROM readings")),
              "6|6");
    EXPECT_EQ(sqliteProgram(
                  file, QStringLiteral("SELECT meter_serial, count(*), max(seq) FROM readings GROUP BY 1")),
              "SIM0001|3|3\nSIM0002|3|3");
    EXPECT_EQ(
        sqliteProgram(file, QStringLiteral("SELECT DISTINCT main, unit, value_ohms, limit_low, limit_high, "
                                           "verdict FROM readings")),
        "0.1234|mOhm|0.0001234|0.0001|0.0002|PASS");
    EXPECT_EQ(sqliteProgram(
                  file, QStringLiteral("SELECT count(*) FROM runs WHERE ended IS NOT NULL AND options LIKE "
                                       "'log %--store%'")),
              "1");
    EXPECT_EQ(sqliteProgram(file, QStringLiteral("SELECT serial, bridge FROM meters")),
              "SIM0001|CP2110\nSIM0002|CP2110");

    const Outcome h =
        runKm305({"history", "--store", "sqlite:" + file, "--meter", "SIM0002", "--format", "csv"}, m_env);
    ASSERT_EQ(h.exitCode, 0) << h.err.toStdString();
    const QList<QByteArray> lines = h.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[3].contains(",reading,SIM0002,,,,0.1234,mOhm,0.0001234,,1e-04,2e-04,PASS,"))
        << lines[3].toStdString();

    const Outcome s = runKm305({"stats", "--store", "sqlite:" + file, "--json"}, m_env);
    ASSERT_EQ(s.exitCode, 0) << s.err.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(s.out).object()[u"all"].toObject()[u"n"].toInt(), 6);

    // The station's own file is where history looks without --store.
    const Outcome none = runKm305({"history"}, m_env);
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_TRUE(none.err.contains(spool().toUtf8())) << none.err.toStdString();
}

TEST_F(CliHistory, AFileFromANewerProgramIsRefusedBeforeAnyReading) {
    const QString file = m_dir.filePath(QStringLiteral("newer.sqlite"));
    ASSERT_EQ(runKm305({"log", "--simulate", "--count", "1", "--store", "sqlite:" + file}, m_env).exitCode,
              0);
    sqliteProgram(file, QStringLiteral("PRAGMA user_version = 1000"));
    const Outcome r = runKm305({"log", "--simulate", "--count", "1", "--store", "sqlite:" + file}, m_env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("made by a newer km305")) << r.err.toStdString();
}

TEST_F(CliHistory, AServerThatRefusesTheStationEndsTheRunAtOnce) {
    startPostgres();
    if (IsSkipped()) return;
    struct Case {
        const char* password;
        QString url;
        int status;
        const char* words;
    };
    const Case cases[] = {
        {"wrong", m_pg.url(QStringLiteral("plant")), 1, "password authentication failed"},
        {Postgres::kPassword, m_pg.url(QStringLiteral("nosuch")), 1, "\"nosuch\" does not exist"},
        {Postgres::kPassword, m_pg.url(QStringLiteral("plant"), QStringLiteral("?sslmode=require")), 1,
         "server does not support SSL"},
        {Postgres::kPassword, QStringLiteral("postgresql://km305:secret@127.0.0.1:%1/plant").arg(m_pg.port()),
         2, "no password in the URL"},
    };
    for (const Case& c : cases) {
        QProcessEnvironment env = m_env;
        env.insert(QStringLiteral("KM305_PG_PASSWORD"), QLatin1String(c.password));
        const Outcome r = runKm305({"log", "--simulate", "--count", "3", "--store", c.url}, env);
        EXPECT_EQ(r.exitCode, c.status) << c.words;
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString(); // no meter was read
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(c.words)) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("secret")) << r.err.toStdString();
    }
}

TEST_F(CliHistory, ServerStoppedAndStartedMidRunGetsEveryReadingOnceInOrder) {
    startPostgres();
    if (IsSkipped()) return;
    Running run(
        {"log", "--simulate=cp2110*2", "--all", "--count", "8", "--store", m_pg.url(QStringLiteral("plant"))},
        m_env);
    ASSERT_TRUE(run.waitForRows(3)) << run.err().toStdString();
    ASSERT_TRUE(m_pg.stop()) << m_pg.why().toStdString();
    ASSERT_TRUE(run.waitForRows(9)) << run.err().toStdString(); // logging goes on meanwhile
    ASSERT_TRUE(m_pg.start()) << m_pg.why().toStdString();
    ASSERT_EQ(run.finish(), 0);
    const QByteArray err = run.err();
    EXPECT_TRUE(err.contains("is away")) << err.toStdString();
    EXPECT_EQ(run.rowsPrinted(), 16);
    EXPECT_EQ(plant(QStringLiteral("SELECT count(*), count(DISTINCT id) FROM readings")), "16|16");
    for (const char* meter : {"SIM0001", "SIM0002"})
        EXPECT_EQ(plant(QStringLiteral("SELECT string_agg(seq::text, ',' ORDER BY ctid) FROM readings WHERE "
                                       "meter_serial = '%1'")
                            .arg(QLatin1String(meter))),
                  "1,2,3,4,5,6,7,8")
            << meter;
    EXPECT_EQ(plant(QStringLiteral("SELECT count(*) FROM runs WHERE ended IS NOT NULL")), "1");
    EXPECT_EQ(sqliteProgram(spool(), QStringLiteral("SELECT count(*) FROM outbox")), "0");
}

TEST_F(CliHistory, AKilledRunLosesNothingAndTheNextSendsItOnce) {
    startPostgres();
    if (IsSkipped()) return;
    const QString url = m_pg.url(QStringLiteral("plant"));
    {
        Running run({"log", "--simulate=cp2110*2", "--all", "--store", url}, m_env);
        ASSERT_TRUE(run.waitForRows(2)) << run.err().toStdString();
        ASSERT_TRUE(m_pg.stop());
        ASSERT_TRUE(run.waitForRows(6)) << run.err().toStdString();
        run.killHard();
        EXPECT_GE(run.rowsPrinted(), 6);
    }
    const QByteArray killedRun =
        sqliteProgram(spool(), QStringLiteral("SELECT id FROM runs ORDER BY started_ms LIMIT 1"));
    const QByteArray stored =
        sqliteProgram(spool(), QStringLiteral("SELECT count(*) FROM readings WHERE run_id = '%1'")
                                   .arg(QString::fromUtf8(killedRun)));
    EXPECT_GE(stored.toInt(), 6); // every row printed was stored first
    EXPECT_NE(sqliteProgram(spool(), QStringLiteral("SELECT count(*) FROM outbox")), "0");
    ASSERT_TRUE(m_pg.start());
    const Outcome next =
        runKm305({"log", "--simulate=cp2110*2", "--all", "--count", "2", "--store", url}, m_env);
    ASSERT_EQ(next.exitCode, 0) << next.err.toStdString();
    EXPECT_EQ(plant(QStringLiteral("SELECT count(*) FROM readings WHERE run_id = '%1'")
                        .arg(QString::fromUtf8(killedRun))),
              stored);
    EXPECT_EQ(
        plant(QStringLiteral("SELECT count(*), count(DISTINCT (run_id, meter_serial, seq)) FROM readings")),
        QByteArray::number(stored.toInt() + 4) + '|' + QByteArray::number(stored.toInt() + 4));
    EXPECT_EQ(sqliteProgram(spool(), QStringLiteral("SELECT count(*) FROM outbox")), "0");
}

// inspect stores each record in the station's own file unless told otherwise: the data folder
// (XDG_DATA_HOME here), another file with sqlite:PATH, nowhere with none. The records read back
// by sqlite3 are the ones printed.
TEST_F(CliHistory, InspectStoresEveryRecordInTheStationFileUnlessToldOtherwise) {
    const QString parts = m_dir.filePath(QStringLiteral("parts.txt"));
    {
        QFile f(parts);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("100.2m\n99.6m\n");
    }
    const QString other = m_dir.filePath(QStringLiteral("other.sqlite"));
    const struct {
        QStringList store;
        QString file;       // where the records must be
        QString notCreated; // what must not exist after the run
    } cases[] = {{{}, spool(), other},
                 {{"--store", "sqlite:" + other}, other, spool()},
                 {{"--store", "none"}, QString(), spool()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store.join(u' ').toStdString());
        QFile::remove(spool());
        QFile::remove(other);
        const Outcome r =
            runKm305(QStringList{"inspect", "--simulate=cp2110:parts=" + parts, "--count", "2", "--limits",
                                 "99.5m:100.5m", "--part-id", "W{n}", "--format", "jsonl"} +
                         c.store,
                     m_env);
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QList<QByteArray> printed = r.out.trimmed().split('\n');
        ASSERT_EQ(printed.size(), 2) << r.out.toStdString();
        EXPECT_FALSE(QFile::exists(c.notCreated));
        if (c.file.isEmpty()) continue;
        QByteArray expected;
        for (const QByteArray& line : printed) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            expected += o[u"part_id"].toString().toUtf8() + '|' + o[u"verdict"].toString().toUtf8() + '|' +
                        o[u"display"].toString().toUtf8() + '|' + o[u"unit"].toString().toUtf8() + '\n';
        }
        EXPECT_EQ(
            sqliteProgram(c.file, QStringLiteral("SELECT part_id, verdict, raw_display, unit FROM records "
                                                 "ORDER BY seq")),
            expected.trimmed());
        EXPECT_EQ(sqliteProgram(c.file, QStringLiteral("SELECT count(*) FROM readings")), "0");
        EXPECT_EQ(
            sqliteProgram(c.file, QStringLiteral("SELECT count(*) FROM runs WHERE ended IS NOT NULL AND "
                                                 "options LIKE 'inspect %'")),
            "1");
        // history reads them back, the corrected values as printed.
        const Outcome h = runKm305({"history", "--store", "sqlite:" + c.file, "--format", "jsonl"}, m_env);
        ASSERT_EQ(h.exitCode, 0) << h.err.toStdString();
        const QList<QByteArray> read = h.out.trimmed().split('\n');
        ASSERT_EQ(read.size(), 2);
        for (int i = 0; i < 2; ++i) {
            const double shown = QJsonDocument::fromJson(printed[i]).object()[u"corrected"].toDouble();
            EXPECT_NEAR(QJsonDocument::fromJson(read[i]).object()[u"ohms"].toDouble(), shown, shown * 1e-11);
        }
    }
}

// A record is committed before it is shown: with the file held by another writer for longer
// than a writer waits, the captured part is never printed and the run fails. The part waits for
// its ID on stdin, so the file is locked at the right moment without a race.
TEST_F(CliHistory, InspectPrintsNoRecordTheStationFileDidNotTake) {
    const QString parts = m_dir.filePath(QStringLiteral("parts.txt"));
    {
        QFile f(parts);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("100.2m\n");
    }
    QProcess inspect;
    inspect.setProcessEnvironment(m_env);
    inspect.start(km::test::km305Program(),
                  {"inspect", "--simulate=cp2110:parts=" + parts, "--count", "1", "--ids", "-"});
    inspect.setReadChannel(QProcess::StandardError);
    QByteArray err;
    while (!err.contains("waiting for its ID")) {
        ASSERT_TRUE(inspect.waitForReadyRead(30000)) << err.toStdString();
        err += inspect.readAllStandardError();
    }
    ASSERT_TRUE(QFile::exists(spool()));
    // Another writer holds the file (a transaction that is never committed).
    QProcess holder;
    holder.start(QStringLiteral("python3"), {"-c",
                                             "import sqlite3, sys\n"
                                             "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                             "c.execute('BEGIN IMMEDIATE')\n"
                                             "print('held', flush=True)\n"
                                             "sys.stdin.read()\n",
                                             spool()});
    ASSERT_TRUE(holder.waitForReadyRead(30000));
    ASSERT_EQ(holder.readAllStandardOutput().trimmed(), "held");
    inspect.write("SN-1\n");
    inspect.closeWriteChannel();
    ASSERT_TRUE(inspect.waitForFinished(90000));
    holder.closeWriteChannel();
    holder.waitForFinished(30000);
    err += inspect.readAllStandardError();
    EXPECT_EQ(inspect.exitCode(), 1);
    EXPECT_TRUE(inspect.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(err.contains("the station database")) << err.toStdString();
    EXPECT_EQ(sqliteProgram(spool(), QStringLiteral("SELECT count(*) FROM records")), "0");
}
