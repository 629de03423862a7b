// SPDX-License-Identifier: GPL-3.0-or-later
// The limits' verdict, the units and the figures through the real km305 program: stats,
// log --format jsonl over a simulated meter, and convert to CSV, as a user or a script runs them.
#include "files.h"
#include "km305process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using km::test::lines;
using km::test::Outcome;
using km::test::runKm305;

namespace {

// Puts the tab-separated header, ended by CRLF like each row, ahead of the given rows; a failed
// write fails the test but the path is still returned.
QString writeLog(const QTemporaryDir& dir, const char* name, const QByteArray& rows) {
    const QString path = dir.filePath(QString::fromLatin1(name));
    EXPECT_TRUE(km::test::writeAll(path, "NO\tTime\tMainValue\tMainUnit\tSubValue\r\n" + rows));
    return path;
}

// Appends --json after the caller's arguments, expects exit code 0, and copies the outcome out
// when asked so stderr can be checked too; output that is not a JSON object yields an empty
// object.
QJsonObject statsJson(const QStringList& args, Outcome* outcome = nullptr) {
    const Outcome r =
        runKm305(QStringList{QStringLiteral("stats")} + args + QStringList{QStringLiteral("--json")});
    if (outcome) *outcome = r;
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return QJsonDocument::fromJson(r.out).object();
}

// 2 OL in 8 rows: an open or overloaded part fails an upper limit; a blank row is neither.
const QByteArray kEightRows = "1\t2024-03-05 10:00:00\t100.10\tmOhm\t\r\n"
                              "2\t2024-03-05 10:00:01\t    OL\tmOhm\t\r\n"
                              "3\t2024-03-05 10:00:02\t100.20\tmOhm\t\r\n"
                              "4\t2024-03-05 10:00:03\t101.50\tmOhm\t\r\n"
                              "5\t2024-03-05 10:00:04\t    OL\tmOhm\t\r\n"
                              "6\t2024-03-05 10:00:05\t      \tmOhm\t\r\n"
                              "7\t2024-03-05 10:00:06\t 99.00\tmOhm\t\r\n"
                              "8\t2024-03-05 10:00:07\t100.00\tmOhm\t\r\n";

TEST(Judgement, StatsCountsOverloadsAsFailures) {
    QTemporaryDir dir;
    const QString file = writeLog(dir, "eight.txt", kEightRows);
    // Five numeric rows, two OL and one blank. With 99.5m:100.5m, 100.10, 100.20 and 100.00 pass;
    // 101.50, 99.00 and both OL fail; the blank is unjudged: 3, 4, 1. The nominal 100m at 0.5%
    // gives the same band.
    const struct {
        QStringList limits;
        int pass, fail, unjudged;
        bool below, above; // reported (a number), or null for a limit not set
    } cases[] = {
        {{"--limits", "99.5m:100.5m"}, 3, 4, 1, true, true},
        {{"--nominal", "100m", "--tolerance", "0.5%"}, 3, 4, 1, true, true},
        {{"--limits", ":100.5m"}, 4, 3, 1, false, true},
        {{"--limits", "99.5m:"}, 4, 1, 3, true, false}, // OL passes no lower limit, fails none either
    };
    // With only the upper limit 99.00 now passes (4, 3, 1); with only the lower, 101.50 passes,
    // 99.00 alone fails and the two OL rows join the blank as unjudged (4, 1, 3).
    for (const auto& c : cases) {
        const QJsonObject f = statsJson(QStringList{file} + c.limits)[u"files"].toArray()[0].toObject();
        const std::string where = c.limits.join(' ').toStdString();
        EXPECT_EQ(f[u"pass"].toInt(), c.pass) << where;
        EXPECT_EQ(f[u"fail"].toInt(), c.fail) << where;
        EXPECT_EQ(f[u"unjudged"].toInt(), c.unjudged) << where;
        // Yield leaves unjudged rows out: 3 / (3 + 4) = 3/7 in the first case.
        EXPECT_DOUBLE_EQ(f[u"yield"].toDouble(), double(c.pass) / double(c.pass + c.fail)) << where;
        EXPECT_EQ(f[u"below"].isDouble(), c.below) << where;
        EXPECT_EQ(f[u"above"].isDouble(), c.above) << where;
        // A missing key reads as undefined, not null, so an unset limit must be present in the
        // JSON as null.
        EXPECT_EQ(f[u"below"].isNull(), !c.below) << where;
    }
}

TEST(Judgement, StatsTextSaysSigmaZeroAndPrintsSpreadsWithoutExponents) {
    QTemporaryDir dir;
    // Three equal readings give a standard deviation of zero; with limits set, the text must say
    // so in the words none: sigma 0.
    const QString flat = writeLog(dir, "flat.txt",
                                  "1\t2024-03-05 10:00:00\t0.1234\tmOhm\t\r\n"
                                  "2\t2024-03-05 10:00:01\t0.1234\tmOhm\t\r\n"
                                  "3\t2024-03-05 10:00:02\t0.1234\tmOhm\t\r\n");
    Outcome r =
        runKm305({QStringLiteral("stats"), flat, QStringLiteral("--limits"), QStringLiteral("0.1m:0.2m")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("none: sigma 0")) << r.out.toStdString();
    // 0.1233, 0.1234 and 0.1235 mOhm have a sample standard deviation of 0.0001 mOhm, that is 1e-7
    // Ohm or 100 nOhm; the spread lines must show no exponent, and nOhm must appear in the output.
    const QString tiny = writeLog(dir, "tiny.txt",
                                  "1\t2024-03-05 10:00:00\t0.1234\tmOhm\t\r\n"
                                  "2\t2024-03-05 10:00:01\t0.1235\tmOhm\t\r\n"
                                  "3\t2024-03-05 10:00:02\t0.1233\tmOhm\t\r\n");
    r = runKm305({QStringLiteral("stats"), tiny});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    for (const QByteArray& line : lines(r.out)) {
        if (line.contains("Std dev") || line.contains("Sigma") || line.contains("MR-bar")) {
            EXPECT_FALSE(line.contains("e-")) << line.toStdString();
        }
    }
    EXPECT_TRUE(r.out.contains("nOhm")) << r.out.toStdString();
}

// Files given late to early: the span of them all still runs from the earliest to the latest.
TEST(Judgement, StatsTimeSpanOfAllFilesNeverRunsBackwards) {
    QTemporaryDir dir;
    // Same day, the 11:00 log is given first and the 09:00 log second.
    const QString late = writeLog(dir, "late.txt", "1\t2024-03-05 11:00:00\t1.00\tOhm\t\r\n");
    const QString early = writeLog(dir, "early.txt", "1\t2024-03-05 09:00:00\t2.00\tOhm\t\r\n");
    const Outcome r = runKm305({QStringLiteral("stats"), late, early});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const qsizetype all = r.out.indexOf("All files");
    ASSERT_GE(all, 0) << r.out.toStdString();
    // Searched only after the All files heading, so a single file's own span cannot satisfy it.
    EXPECT_TRUE(r.out.mid(all).contains("2024-03-05 09:00:00 .. 2024-03-05 11:00:00")) << r.out.toStdString();
}

// Every unit a spreadsheet or another logger writes, in any case; an unknown one is named.
TEST(Judgement, UnitsInAnyCaseWithEverySiPrefix) {
    QTemporaryDir dir;
    // Only the ohm part ignores case: the mean below counts MOhm and MOHM as 1e6 but mohm as 1e-3.
    // Row 4's unit counts as micro, as the mean's second 1e-6 term shows.
    const QString file = writeLog(dir, "units.txt",
                                  "1\t2024-03-05 10:00:00\t1.000\tMOhm\t\r\n"
                                  "2\t2024-03-05 10:00:01\t1.000\tGOhm\t\r\n"
                                  "3\t2024-03-05 10:00:02\t1.000\tuOhm\t\r\n"
                                  "4\t2024-03-05 10:00:03\t1.000\t\xB5Ohm\t\r\n"
                                  "5\t2024-03-05 10:00:04\t1.000\tohm\t\r\n"
                                  "6\t2024-03-05 10:00:05\t1.000\tmohm\t\r\n"
                                  "7\t2024-03-05 10:00:06\t1.000\tMOHM\t\r\n"
                                  "8\t2024-03-05 10:00:07\t1.000\tfurlong\t\r\n");
    Outcome r;
    const QJsonObject f = statsJson({file}, &r)[u"files"].toArray()[0].toObject();
    // The furlong row is not a reading: seven rows go into n, one under no_value, and the unknown
    // unit is named on stderr.
    EXPECT_EQ(f[u"n"].toInt(), 7);
    EXPECT_EQ(f[u"no_value"].toInt(), 1);
    EXPECT_DOUBLE_EQ(f[u"max"].toDouble(), 1e9);
    EXPECT_DOUBLE_EQ(f[u"min"].toDouble(), 1e-6);
    const double mean = (1e6 + 1e9 + 1e-6 + 1e-6 + 1 + 1e-3 + 1e6) / 7;
    // The values span 15 decades, so the mean is compared within a relative 1e-12 of itself.
    EXPECT_NEAR(f[u"mean"].toDouble(), mean, mean * 1e-12);
    EXPECT_TRUE(r.err.contains("furlong")) << r.err.toStdString();
}

// The option refusals say what is wrong.
TEST(Judgement, LimitOptionsRefusedWithTheTrueReason) {
    // Each refusal must exit with code 2 and carry its own reason on stderr, and none may contain
    // the words above zero.
    const struct {
        QStringList args;
        const char* reason;
    } cases[] = {
        {{"--limits", "1:2", "--limits", "3:4"}, "--limits is given 2 times"},
        {{"--nominal", "1", "--nominal", "2", "--tolerance", "1%"}, "--nominal is given 2 times"},
        {{"--nominal", "100m", "--tolerance", "0.5m%"}, "plain number"},
        {{"--nominal", "100m", "--tolerance", "1%%"}, "one % sign"},
        {{"--nominal", "1e308", "--tolerance", "1e308"}, "out of range"},
    };
    for (const auto& c : cases) {
        const Outcome r = runKm305(QStringList{QStringLiteral("stats"), QStringLiteral("a.txt")} + c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.reason))
            << c.args.join(' ').toStdString() << ": " << r.err.toStdString();
        EXPECT_FALSE(r.err.contains("above zero")) << r.err.toStdString();
    }
}

// The simulated meter shows 0.1234 mOhm: each line carries the limits' verdict and, apart,
// the meter's own comparator.
TEST(Judgement, LogJsonlCarriesTheLimitsVerdict) {
    // The meter's reading of 0.1234 mOhm: no limits give none; it lies inside 0.1m:0.2m and inside
    // 0.1234m at 1%, outside 0.2m:0.3m, and above the lone upper limit 0.1m, so FAIL.
    const struct {
        QStringList limits;
        const char* verdict;
    } cases[] = {
        {{}, "none"},
        {{"--limits", "0.1m:0.2m"}, "PASS"},
        {{"--limits", "0.2m:0.3m"}, "FAIL"},
        {{"--nominal", "0.1234m", "--tolerance", "1%"}, "PASS"},
        {{"--limits", ":0.1m"}, "FAIL"},
    };
    for (const auto& c : cases) {
        const Outcome r = runKm305(QStringList{QStringLiteral("log"), QStringLiteral("--simulate"),
                                               QStringLiteral("--count"), QStringLiteral("2"),
                                               QStringLiteral("--format"), QStringLiteral("jsonl")} +
                                   c.limits);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        const QList<QByteArray> rows = lines(r.out);
        ASSERT_EQ(rows.size(), 2) << r.out.toStdString();
        for (const QByteArray& row : rows) {
            const QJsonObject o = QJsonDocument::fromJson(row).object();
            EXPECT_EQ(o[u"verdict"].toString(), QLatin1String(c.verdict)) << row.toStdString();
            // comparator stays none in every case, whatever limits are given.
            EXPECT_EQ(o[u"comparator"].toString(), QLatin1String("none")) << row.toStdString();
        }
    }
}

// convert to CSV with limits: a Verdict column, OL failing HI, a blank row left unjudged.
TEST(Judgement, ConvertToCsvCarriesAVerdictColumn) {
    QTemporaryDir dir;
    // The same eight rows and band as the first stats case, so the verdicts match: OL fails, the
    // blank row gets an empty verdict.
    const QString in = writeLog(dir, "eight.txt", kEightRows);
    const QString out = dir.filePath(QStringLiteral("eight.csv"));
    Outcome r = runKm305(
        {QStringLiteral("convert"), in, out, QStringLiteral("--limits"), QStringLiteral("99.5m:100.5m")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QByteArray> csv = lines(km::test::readAll(out), true);
    // A header and eight rows; the header gains ValueOhm and Verdict after the log's own five
    // columns.
    ASSERT_EQ(csv.size(), 9);
    EXPECT_EQ(csv[0], "NO,Time,MainValue,MainUnit,SubValue,ValueOhm,Verdict");
    const char* want[] = {"PASS", "FAIL", "PASS", "FAIL", "FAIL", "", "FAIL", "PASS"};
    // Each row must end in a comma and its verdict; the blank row's ends in a bare comma.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(csv[i + 1].endsWith(QByteArray(",") + want[i])) << i << ": " << csv[i + 1].toStdString();
    // Read back as a log: the Verdict column is not a reading's column, and every row is there.
    const QJsonObject back = statsJson({out})[u"files"].toArray()[0].toObject();
    // All eight rows are read back, but only the five numeric ones count in n; OL and blank add
    // none.
    EXPECT_EQ(back[u"rows"].toInt(), 8);
    EXPECT_EQ(back[u"n"].toInt(), 5);
    const QString text = dir.filePath(QStringLiteral("back.txt"));
    // Without limits the CSV keeps its six columns; text logs take no limits at all.
    r = runKm305({QStringLiteral("convert"), in, out});
    // Converting without limits overwrites the CSV, whose header then ends at ValueOhm.
    EXPECT_EQ(lines(km::test::readAll(out), true).value(0), "NO,Time,MainValue,MainUnit,SubValue,ValueOhm");
    // Limits with a .txt output exit 2 and name the formats that take them.
    r = runKm305({QStringLiteral("convert"), in, text, QStringLiteral("--limits"), QStringLiteral("1:2")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(".csv or .xlsx")) << r.err.toStdString();
}

} // namespace
