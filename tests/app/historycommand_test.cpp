// SPDX-License-Identifier: GPL-3.0-or-later
// km305 history and stats --store over a station database filled here, and their options on
// the command line.
#include "commandline.h"
#include "historycommand.h"
#include "historystore.h"
#include "readingtable.h"
#include "spcsummary.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

using namespace km;
using Mode = TCommandLine::Mode;

namespace {

TEST(HistoryCommandLine, Modes) {
    const struct {
        QStringList args;
        Mode mode;
    } cases[] = {
        {{"km305", "history"}, Mode::History},
        {{"km305", "history", "--store", "sqlite:/tmp/s.sqlite", "--lot", "L1", "--format", "csv"},
         Mode::History},
        {{"km305", "history", "--part", "A1234", "--since", "2026-12-01", "--until", "2026-12-14T12:00"},
         Mode::History},
        {{"km305", "history", "--format", "jsonl", "--output", "h.jsonl", "--meter", "SIM0001"},
         Mode::History},
        {{"km305", "history", "--store", "postgresql://qc@db.plant/line3?sslmode=require"},
         history::postgresAvailable() ? Mode::History : Mode::Error},
        {{"km305", "stats", "--store", "sqlite:/tmp/s.sqlite", "--lot", "L1", "--limits", "1:2"},
         Mode::Stats},
        {{"km305", "log", "--simulate", "--store", "sqlite:/tmp/s.sqlite"}, Mode::Log},
        {{"km305", "serve", "--simulate", "--store", "none"}, Mode::Serve},
        {{"km305", "history", "extra"}, Mode::Error},
        {{"km305", "history", "--store", "none"}, Mode::Error}, // nothing to read
        {{"km305", "history", "--store", "postgresql://qc:pw@db.plant/line3"}, Mode::Error}, // password
        {{"km305", "history", "--store", "mysql://x"}, Mode::Error},
        {{"km305", "history", "--since", "yesterday"}, Mode::Error},
        {{"km305", "history", "--since", "2026-12-14", "--until", "2026-12-01"}, Mode::Error},
        {{"km305", "history", "--simulate"}, Mode::Error},
        {{"km305", "history", "--count", "3"}, Mode::Error},
        {{"km305", "history", "--limits", "1:2"}, Mode::Error},
        {{"km305", "history", "--format", "xml"}, Mode::Error},
        {{"km305", "log", "--simulate", "--format", "csv"}, Mode::Error}, // csv goes with history
        {{"km305", "log", "--simulate", "--lot", "L1"}, Mode::Error},     // filters go with history
        {{"km305", "stats", "a.txt", "--lot", "L1"}, Mode::Error},        // ... or stats --store
        {{"km305", "stats", "a.txt", "--store", "sqlite:/tmp/s.sqlite"}, Mode::Error},
        {{"km305", "list", "--store", "sqlite:/tmp/s.sqlite"}, Mode::Error},
        {{"km305", "convert", "a.txt", "b.txt", "--store", "sqlite:/tmp/s.sqlite"}, Mode::Error},
    };
    for (const auto& c : cases) {
        const TCommandLine cl = ParseCommandLine(c.args);
        EXPECT_EQ(cl.mode, c.mode) << c.args.join(' ').toStdString() << ": " << cl.error.toStdString();
    }
    // history reads the station's own file unless told; log writes none unless told.
    EXPECT_EQ(ParseCommandLine({"km305", "history"}).cli.store.path, history::defaultStorePath());
    EXPECT_FALSE(ParseCommandLine({"km305", "log", "--simulate"}).cli.store.isSet());
    const TCommandLine dated = ParseCommandLine({"km305", "history", "--until", "2026-12-14"});
    EXPECT_EQ(dated.cli.filter.untilMs, QDate(2026, 12, 15).startOfDay().toMSecsSinceEpoch() - 1);
}

// A build without libpq says so in one line wherever --store goes, before anything is opened.
TEST(HistoryCommandLine, PostgresqlIsRefusedByABuildWithoutIt) {
    if (history::postgresAvailable()) GTEST_SKIP() << "this build has PostgreSQL";
    for (const QStringList& args :
         {QStringList{"km305", "history", "--store", "postgresql://qc@db.plant/line3"},
          QStringList{"km305", "stats", "--store", "postgres://qc@db.plant/line3"},
          QStringList{"km305", "log", "--simulate", "--store", "postgresql://qc@db.plant:6543/line3"},
          QStringList{"km305", "serve", "--simulate", "--store", "postgresql://qc@db.plant/line3"}}) {
        const TCommandLine cl = ParseCommandLine(args);
        EXPECT_EQ(cl.mode, Mode::Error) << args.join(' ').toStdString();
        EXPECT_EQ(cl.error, QStringLiteral("--store postgresql:// is not available in this build"))
            << args.join(' ').toStdString();
    }
}

// A reading of run "run", without a verdict.
history::ReadingRow reading(const QString& meter, qint64 seq, qint64 timeMs, double ohms) {
    history::ReadingRow r;
    r.runId = QStringLiteral("run");
    r.meterSerial = meter;
    r.seq = seq;
    r.id = QStringLiteral("run/%1/%2").arg(meter).arg(seq);
    r.timeMs = timeMs;
    r.time = QDateTime::fromMSecsSinceEpoch(timeMs).toString(Qt::ISODateWithMs);
    r.main = QString::number(ohms);
    r.unit = QStringLiteral("Ohm");
    r.ohms = ohms;
    r.verdict = r.comparator = QStringLiteral("none");
    return r;
}

class HistoryCommand : public ::testing::Test {
protected:
    void SetUp() override {
        m_options.store.kind = history::StoreTarget::Kind::Sqlite;
        m_options.store.path = m_dir.filePath(QStringLiteral("station.sqlite"));
        QString why;
        auto store = history::HistoryStore::open(
            m_options.store, [](const QString&) {}, &why);
        ASSERT_TRUE(store) << why.toStdString();
        const double values[] = {1.0, 2.0, 3.0, 4.0};
        for (int i = 0; i < 4; ++i) {
            const auto r =
                reading(i % 2 ? QStringLiteral("M2") : QStringLiteral("M1"), i + 1,
                        QDateTime(QDate(2026, 12, 14), QTime(8, i)).toMSecsSinceEpoch(), values[i]);
            ASSERT_TRUE(store->addReading(r, &why)) << why.toStdString();
        }
        history::PartRecord p;
        p.id = QStringLiteral("rec-1");
        p.runId = QStringLiteral("run");
        p.meterSerial = QStringLiteral("M1");
        p.timeMs = QDateTime(QDate(2026, 12, 15), QTime(9, 0)).toMSecsSinceEpoch();
        p.time = QStringLiteral("2026-12-15T09:00:00.000+00:00");
        p.partId = QStringLiteral("A1234");
        p.lot = QStringLiteral("L,\"7\"");
        p.operatorName = QStringLiteral("ann");
        p.rawOhms = 0.1002;
        p.correctedOhms = 0.1;
        p.rawDisplay = QStringLiteral("100.2");
        p.unit = QStringLiteral("mOhm");
        p.limitLow = 0.099;
        p.limitHigh = 0.101;
        p.verdict = QStringLiteral("PASS");
        ASSERT_TRUE(store->addRecord(p, &why)) << why.toStdString();
    }
    // A station file of the test's own beside the fixture's, opened.
    std::unique_ptr<history::HistoryStore> openStore(const char* name, history::StoreTarget* target) {
        target->kind = history::StoreTarget::Kind::Sqlite;
        target->path = m_dir.filePath(QLatin1String(name));
        QString why;
        auto store = history::HistoryStore::open(
            *target, [](const QString&) {}, &why);
        EXPECT_TRUE(store) << why.toStdString();
        return store;
    }
    int run(QByteArray* out, QByteArray* err) {
        QString o, e;
        QTextStream os(&o), es(&e);
        const int status = RunHistory(m_options, os, es);
        *out = o.toUtf8();
        *err = e.toUtf8();
        return status;
    }

    QTemporaryDir m_dir;
    TCliOptions m_options;
};

TEST_F(HistoryCommand, CsvQuotesAndKeepsEveryDigit) {
    m_options.csv = true;
    QByteArray out, err;
    ASSERT_EQ(run(&out, &err), 0) << err.toStdString();
    const QList<QByteArray> lines = out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 6);
    EXPECT_EQ(
        lines[0],
        "time,kind,meter,part,lot,operator,display,unit,ohms,raw_ohms,limit_low,limit_high,verdict,run,id");
    EXPECT_TRUE(lines[1].contains(",reading,M1,,,,1,Ohm,1,,,,none,run,run/M1/1")) << lines[1].toStdString();
    EXPECT_EQ(lines[5],
              "2026-12-15T09:00:00.000+00:00,record,M1,A1234,\"L,\"\"7\"\"\",ann,100.2,mOhm,0.1,0.1002,0.099,"
              "0.101,PASS,run,rec-1");
}

TEST_F(HistoryCommand, FiltersAndJsonLinesToAFile) {
    m_options.jsonl = true;
    m_options.output = m_dir.filePath(QStringLiteral("h.jsonl"));
    m_options.filter.meter = QStringLiteral("M1");
    m_options.filter.untilMs = QDateTime(QDate(2026, 12, 14), QTime(23, 0)).toMSecsSinceEpoch();
    QByteArray out, err;
    ASSERT_EQ(run(&out, &err), 0) << err.toStdString();
    EXPECT_TRUE(out.isEmpty());
    QFile f(m_options.output);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    const QJsonObject o = QJsonDocument::fromJson(lines[1]).object();
    EXPECT_EQ(o[u"id"].toString(), QStringLiteral("run/M1/3"));
    EXPECT_EQ(o[u"ohms"].toDouble(), 3.0);
    EXPECT_TRUE(o[u"raw_ohms"].isNull());

    m_options.filter = {};
    m_options.filter.lot = QStringLiteral("L,\"7\"");
    m_options.output.clear();
    ASSERT_EQ(run(&out, &err), 0);
    ASSERT_EQ(out.trimmed().split('\n').size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(out).object()[u"part"].toString(), QStringLiteral("A1234"));
    m_options.filter.lot = QStringLiteral("none such");
    ASSERT_EQ(run(&out, &err), 0);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_TRUE(err.contains("no rows match"));
}

TEST_F(HistoryCommand, AStoreThatCannotBeReadPrintsNothing) {
    m_options.store.path = m_dir.filePath(QStringLiteral("missing.sqlite"));
    QByteArray out, err;
    EXPECT_EQ(run(&out, &err), 1);
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
    EXPECT_TRUE(err.contains("missing.sqlite"));
    EXPECT_FALSE(QFile::exists(m_options.store.path)); // reading makes no file
}

TEST_F(HistoryCommand, StatsOverTheStore) {
    QString o, e;
    QTextStream os(&o), es(&e);
    history::HistoryFilter readings;
    readings.untilMs = QDateTime(QDate(2026, 12, 14), QTime(23, 0)).toMSecsSinceEpoch();
    Limits limits;
    limits.lo = 1.5;
    limits.hi = 3.5;
    ASSERT_EQ(RunStoreStats(m_options.store, readings, limits, true, os, es), 0) << e.toStdString();
    const QJsonObject all = QJsonDocument::fromJson(o.toUtf8()).object()[u"all"].toObject();
    EXPECT_EQ(all[u"n"].toInt(), 4);
    EXPECT_DOUBLE_EQ(all[u"mean"].toDouble(), 2.5);
    EXPECT_NEAR(all[u"std_dev"].toDouble(), 1.2909944487358056, 1e-12); // sqrt(5/3)
    EXPECT_EQ(all[u"below"].toInt() + all[u"above"].toInt(), 2) << o.toStdString();
}

// Without limits the meter's own verdict judges each reading, as stats over a saved log does;
// a part's record has none and counts as neither.
TEST_F(HistoryCommand, StatsOverTheStoreTakesTheMetersVerdict) {
    history::StoreTarget target;
    auto store = openStore("verdicts.sqlite", &target);
    ASSERT_TRUE(store);
    QString why;
    const char* verdicts[] = {"PASS", "FAIL", "PASS", "none", "PASS"};
    for (int i = 0; i < 5; ++i) {
        auto r = reading(QStringLiteral("M1"), i + 1, 1797000000000 + i, 1.0 + i);
        r.verdict = r.comparator = QLatin1String(verdicts[i]);
        ASSERT_TRUE(store->addReading(r, &why)) << why.toStdString();
    }
    history::PartRecord p;
    p.id = QStringLiteral("rec");
    p.runId = QStringLiteral("run");
    p.meterSerial = QStringLiteral("M1");
    p.seq = 1;
    p.timeMs = 1797000000010;
    p.time = QStringLiteral("t");
    p.correctedOhms = 2.0;
    p.verdict = QStringLiteral("PASS");
    ASSERT_TRUE(store->addRecord(p, &why)) << why.toStdString();
    store.reset();
    QString o, e;
    QTextStream os(&o), es(&e);
    ASSERT_EQ(RunStoreStats(target, {}, {}, true, os, es), 0) << e.toStdString();
    const QJsonObject all = QJsonDocument::fromJson(o.toUtf8()).object()[u"all"].toObject();
    EXPECT_EQ(all[u"n"].toInt(), 6);
    EXPECT_EQ(all[u"pass"].toInt(), 3) << o.toStdString();
    EXPECT_EQ(all[u"fail"].toInt(), 1) << o.toStdString();
}

// stats --store marks what stats over a log file marks for the same values: the run rules' points
// and the moving ranges above their UCL.
TEST_F(HistoryCommand, StatsOverTheStoreMarksAsOverAFile) {
    history::StoreTarget target;
    auto store = openStore("jump.sqlite", &target);
    ASSERT_TRUE(store);
    QString why;
    const std::vector<double> values{1.0, 1.1, 1.0, 1.1, 1.0, 1.1, 1.0, 1.1, 1.0, 5.0, 1.0, 1.1};
    TReadingTable table;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto r = reading(QStringLiteral("M1"), qint64(i) + 1, 1797000000000 + qint64(i), values[i]);
        ASSERT_TRUE(store->addReading(r, &why)) << why.toStdString();
        table.appendRow(qint32(i) + 1,
                        {"2026-12-14 08:00:00", QByteArray::number(values[i], 'f', 1), "Ohm", ""});
    }
    store.reset();
    QString o, e;
    QTextStream os(&o), es(&e);
    ASSERT_EQ(RunStoreStats(target, {}, {}, true, os, es), 0) << e.toStdString();
    const QJsonObject all = QJsonDocument::fromJson(o.toUtf8()).object()[u"all"].toObject();
    const QJsonObject file = figuresJson(spcSnapshot(table));
    ASSERT_FALSE(file[u"mr_above_ucl"].toArray().isEmpty()); // the jump to 5 and back
    for (const char* key : {"n", "mean", "mr_ucl", "run_rules", "mr_above_ucl"})
        EXPECT_EQ(all[QLatin1String(key)], file[QLatin1String(key)]) << key << ": " << o.toStdString();
}
} // namespace

// The whole CSV output, byte for byte: LF line ends, UTF-8, a field quoted where it holds a comma
// or quote or starts or ends with a blank.
TEST_F(HistoryCommand, CsvBytes) {
    {
        QString why;
        auto store = history::HistoryStore::open(
            m_options.store, [](const QString&) {}, &why);
        ASSERT_TRUE(store) << why.toStdString();
        // Every field named: the ones left empty are part of what the line shows.
        const history::PartRecord p{.id = QStringLiteral("rec-2"),
                                    .runId = QStringLiteral("run"),
                                    .meterSerial = QStringLiteral("M1"),
                                    .seq = 0,
                                    .time = QStringLiteral("2026-12-15T09:01:00.000+00:00"),
                                    .timeMs = QDateTime(QDate(2026, 12, 15), QTime(9, 1)).toMSecsSinceEpoch(),
                                    .partId = QStringLiteral(" B-7"),
                                    .lot = QStringLiteral("Ω\nline"),
                                    .operatorName = QStringLiteral("Zoë "),
                                    .rawOhms = std::nullopt,
                                    .rawDisplay = QStringLiteral("OL"),
                                    .correctedOhms = std::nullopt,
                                    .unit = QStringLiteral("mOhm"),
                                    .offsetOhms = std::nullopt,
                                    .temperatureC = std::nullopt,
                                    .material = QString(),
                                    .limitLow = std::nullopt,
                                    .limitHigh = std::nullopt,
                                    .verdict = QStringLiteral("FAIL"),
                                    .settleMs = std::nullopt};
        ASSERT_TRUE(store->addRecord(p, &why)) << why.toStdString();
    }
    m_options.csv = true;
    m_options.filter.lot = QStringLiteral("Ω\nline");
    QByteArray out, err;
    ASSERT_EQ(run(&out, &err), 0) << err.toStdString();
    EXPECT_EQ(
        out.toStdString(),
        "time,kind,meter,part,lot,operator,display,unit,ohms,raw_ohms,limit_low,limit_high,verdict,run,id\n"
        "2026-12-15T09:01:00.000+00:00,record,M1,\" B-7\",\"\xce\xa9\nline\",\"Zo\xc3\xab "
        "\",OL,mOhm,,,,,FAIL,run,"
        "rec-2\n");
}
