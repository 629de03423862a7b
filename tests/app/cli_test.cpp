// SPDX-License-Identifier: GPL-3.0-or-later
// The command line, run as the user runs it: the km305 program (KM305_BIN) in a child process
// over simulated bridges, with its output, exit status and files.
#include "csvexport.h"
#include "logfiles.h"
#include "readingtable.h"

#include "files.h"
#include "km305process.h"
#include "storagefaults.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace km;
using km::test::km305Program;
using km::test::lines;
using km::test::Outcome;
using km::test::readAll;
using km::test::runKm305;

namespace {

constexpr int kWaitMs = 60000;

// RFC 4180 records of a complete CSV text.
QList<QStringList> parseCsv(const QString& text) {
    QList<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') {
                field += c;
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            row << field;
            field.clear();
        } else if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            row << field;
            rows << row;
            row.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    EXPECT_TRUE(field.isEmpty() && row.isEmpty() && !quoted) << "an incomplete last record";
    return rows;
}

// A logging run that prints rows as they come; stopped from outside.
class Logger {
public:
    explicit Logger(const QString& output, const QStringList& more = {}) {
        p.start(km305Program(),
                QStringList{QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--interval"),
                            QStringLiteral("1000"), QStringLiteral("--output"), output} +
                    more);
    }
    ~Logger() {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
    }
    // Waits until n rows have been printed (blocking on the pipe, no polling).
    bool waitForRows(int n) {
        while (printed.size() < n) {
            if (!p.waitForReadyRead(kWaitMs)) return false;
            pending += p.readAllStandardOutput();
            qsizetype eol;
            while ((eol = pending.indexOf('\n')) >= 0) {
                printed << pending.left(eol);
                pending.remove(0, eol + 1);
            }
        }
        return true;
    }
    void finish() {
        EXPECT_TRUE(p.waitForFinished(kWaitMs));
        pending += p.readAllStandardOutput();
        for (const QByteArray& l : lines(pending))
            printed << l;
        pending.clear();
    }
    QProcess p;
    QList<QByteArray> printed;
    QByteArray pending;
};

const QByteArray kTextHeader = "NO\tTime\tMainValue\tMainUnit\tSubValue";

// The rows of a journal, as the five fields the program printed for them.
QList<QByteArray> journalRows(const QString& file, bool csv) {
    const QByteArray content = readAll(file);
    QList<QByteArray> rows;
    if (!csv) {
        EXPECT_TRUE(content.endsWith("\r\n")) << "a row cut short";
        QList<QByteArray> ls = lines(content, true);
        EXPECT_FALSE(ls.isEmpty());
        if (ls.isEmpty()) return rows;
        EXPECT_EQ(ls.takeFirst(), kTextHeader);
        return ls;
    }
    QList<QStringList> records = parseCsv(QString::fromUtf8(content));
    EXPECT_FALSE(records.isEmpty());
    if (records.isEmpty()) return rows;
    EXPECT_EQ(records.takeFirst(), csvHeader());
    for (const QStringList& r : records) {
        EXPECT_EQ(r.size(), 6);
        if (r.size() < 5) continue;
        QString time = r[1];
        time.replace(u'T', u' '); // ISO 8601 in CSV
        rows << QStringList{r[0], time, r[2].trimmed(), r[3].trimmed(), r[4].trimmed()}.join(u'\t').toUtf8();
    }
    return rows;
}

} // namespace

TEST(Cli, LogPrintsTheCountedRows) {
    const Outcome r = runKm305({QStringLiteral("log"), QStringLiteral("--simulate"),
                                QStringLiteral("--count"), QStringLiteral("3")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QByteArray> rows = lines(r.out);
    ASSERT_EQ(rows.size(), 3) << r.out.toStdString();
    const QRegularExpression time(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"));
    for (int i = 0; i < rows.size(); ++i) {
        const QList<QByteArray> fields = rows[i].split('\t');
        ASSERT_EQ(fields.size(), 5) << rows[i].toStdString();
        EXPECT_EQ(fields[0], QByteArray::number(i + 1));
        EXPECT_TRUE(time.match(QString::fromLatin1(fields[1])).hasMatch()) << fields[1].toStdString();
        EXPECT_FALSE(fields[2].isEmpty());
    }
}

// What a script reading stdout line by line relies on: one whole object per line, the
// keys in their order, the meter named, a time with its offset.
TEST(Cli, LogJsonlPrintsOneObjectPerReading) {
    const Outcome r =
        runKm305({QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--count"),
                  QStringLiteral("3"), QStringLiteral("--format"), QStringLiteral("jsonl")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QByteArray> rows = lines(r.out);
    ASSERT_EQ(rows.size(), 3) << r.out.toStdString();
    const QRegularExpression time(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}([+-]\\d\\d:\\d\\d|Z)$"));
    for (const QByteArray& row : rows) {
        QJsonParseError e;
        const QJsonDocument doc = QJsonDocument::fromJson(row, &e);
        ASSERT_EQ(e.error, QJsonParseError::NoError) << row.toStdString();
        ASSERT_TRUE(doc.isObject()) << row.toStdString();
        const QJsonObject obj = doc.object();
        EXPECT_TRUE(row.startsWith("{\"device\":")) << row.toStdString();
        for (const char* key : {"device", "serial", "time", "main", "sub", "value", "unit", "verdict"})
            EXPECT_TRUE(obj.contains(QLatin1String(key))) << key << " in " << row.toStdString();
        EXPECT_FALSE(obj.value(QStringLiteral("device")).toString().isEmpty());
        EXPECT_TRUE(time.match(obj.value(QStringLiteral("time")).toString()).hasMatch()) << row.toStdString();
        EXPECT_FALSE(obj.value(QStringLiteral("main")).toString().isEmpty());
        EXPECT_TRUE(obj.value(QStringLiteral("value")).isDouble() ||
                    obj.value(QStringLiteral("value")).isNull());
        const QString verdict = obj.value(QStringLiteral("verdict")).toString();
        EXPECT_TRUE(verdict == QLatin1String("PASS") || verdict == QLatin1String("FAIL") ||
                    verdict == QLatin1String("none"))
            << row.toStdString();
    }
}

// A password in the URL would sit in every user's process list: refused, and not repeated.
TEST(Cli, PublishRefusesCredentialsInTheUrl) {
    const Outcome r =
        runKm305({QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--publish"),
                  QStringLiteral("mqtt://user:s3cretPw@127.0.0.1:1/a")});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_FALSE(r.err.contains("s3cretPw")) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty());
}

TEST(Cli, ListShowsEachSimulatedBridge) {
    const Outcome r = runKm305({QStringLiteral("list"), QStringLiteral("--simulate=ch9329,cp2110")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QByteArray> rows = lines(r.out);
    ASSERT_EQ(rows.size(), 2) << r.out.toStdString();
    EXPECT_TRUE(rows[0].startsWith("CH9329\t")) << rows[0].toStdString();
    EXPECT_TRUE(rows[0].contains("\t1a86:e429\t"));
    EXPECT_TRUE(rows[1].startsWith("CP2110\t")) << rows[1].toStdString();
    EXPECT_TRUE(rows[1].contains("\t10c4:ea80\t"));
}

TEST(Cli, ACompositeCh9329ListsOneBridge) {
    const Outcome r = runKm305({QStringLiteral("list"), QStringLiteral("--simulate=ch9329:composite")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QByteArray> rows = lines(r.out);
    ASSERT_EQ(rows.size(), 1) << r.out.toStdString();
    EXPECT_TRUE(rows[0].startsWith("CH9329\t"));
}

TEST(Cli, LogOfAMeterThatNeverAnswersEndsAndNamesTheSpeed) {
    // A CH9329 left at its factory 9600 baud: every write succeeds, the meter hears garbage.
    const Outcome r = runKm305({QStringLiteral("log"), QStringLiteral("--simulate=ch9329@9600"),
                                QStringLiteral("--count"), QStringLiteral("1")});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains("meter silent")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("19200 baud")) << r.err.toStdString();
}

TEST(Cli, ProbeShowsBothBridgesAndTheAnsweredPoll) {
    const Outcome r = runKm305(
        {QStringLiteral("probe"), QStringLiteral("--simulate=ch9329,cp2110"), QStringLiteral("--json")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QJsonParseError error;
    const QJsonObject doc = QJsonDocument::fromJson(r.out, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out.toStdString();
    EXPECT_TRUE(doc.value(QStringLiteral("meter_answered")).toBool());
    const QJsonArray nodes = doc.value(QStringLiteral("nodes")).toArray();
    ASSERT_EQ(nodes.size(), 2);
    std::map<QString, QJsonObject> byBridge;
    for (const auto& n : nodes)
        byBridge[n.toObject().value(QStringLiteral("bridge")).toString()] = n.toObject();
    const QJsonObject ch = byBridge[QStringLiteral("CH9329")], cp = byBridge[QStringLiteral("CP2110")];
    EXPECT_EQ(ch[QStringLiteral("descriptor")].toObject()[QStringLiteral("feature_length")].toInt(), 65);
    EXPECT_EQ(cp[QStringLiteral("descriptor")].toObject()[QStringLiteral("feature_length")].toInt(), 64);
    EXPECT_EQ(cp[QStringLiteral("cp2110")].toObject()[QStringLiteral("part_number")].toInt(), 0x0A);
    for (const QJsonObject& n : {ch, cp}) {
        const QJsonObject ex = n[QStringLiteral("exchange")].toObject();
        EXPECT_TRUE(ex[QStringLiteral("acknowledged")].toBool());
        EXPECT_TRUE(ex[QStringLiteral("display_frame")].toBool());
        EXPECT_FALSE(ex[QStringLiteral("reading")].toString().isEmpty());
    }
}

TEST(Cli, ProbeNamesTheCauseWhenNothingAnswers) {
    struct Case {
        const char* bridges;
        const char* cause;
    } const cases[] = {
        {"ch9329@9600", "19200 baud"},
        {"none", "no bridge found"},
    };
    for (const Case& c : cases) {
        const Outcome r = runKm305(
            {QStringLiteral("probe"), QStringLiteral("--simulate=%1").arg(QLatin1String(c.bridges))});
        EXPECT_EQ(r.exitCode, 1) << c.bridges;
        const QList<QByteArray> out = lines(r.out);
        ASSERT_FALSE(out.isEmpty()) << c.bridges;
        EXPECT_TRUE(out.last().contains(c.cause)) << out.last().toStdString();
        EXPECT_TRUE(r.err.contains(c.cause)) << r.err.toStdString();
    }
}

TEST(Cli, LogWithoutABridgeSaysWhyInOneLine) {
    const Outcome r = runKm305({QStringLiteral("log"), QStringLiteral("--simulate=none")});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith('\n'));
    EXPECT_GT(r.err.trimmed().size(), 0);
}

TEST(Cli, ConvertOfAMissingFileWritesNothing) {
    QTemporaryDir dir;
    for (const char* out : {"out.csv", "out.xls", "out.xml"}) {
        SCOPED_TRACE(out);
        const QString target = dir.filePath(QString::fromLatin1(out));
        const Outcome r =
            runKm305({QStringLiteral("convert"), dir.filePath(QStringLiteral("missing.xls")), target});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_TRUE(r.err.contains("Failed to Load File!")) << r.err.toStdString();
        EXPECT_FALSE(QFile::exists(target));
    }
    // An existing target stays as it was.
    const QString kept = dir.filePath(QStringLiteral("kept.csv"));
    {
        QFile f(kept);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
    }
    EXPECT_NE(
        runKm305({QStringLiteral("convert"), dir.filePath(QStringLiteral("missing.txt")), kept}).exitCode, 0);
    EXPECT_EQ(readAll(kept), QByteArray("old"));
}

TEST(Cli, ConvertsATextLogToCsv) {
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("x.xls"));
    {
        QFile f(in);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("NO\tTime\tMainValue\tMainUnit\tSubValue\r\n"
                "1\t2024-03-05 14:07:09\t0.1234\tmOhm\t0.000\r\n"
                "7\t2024-03-05 14:07:10\tOL\t\t\r\n"
                "8\t2024-03-05 14:07:11\t1,5\tKOhm\tsay \"hi\"\r\n");
    }
    const QString out = dir.filePath(QStringLiteral("y.csv"));
    const Outcome r = runKm305({QStringLiteral("convert"), in, out});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QStringList> records = parseCsv(QString::fromUtf8(readAll(out)));
    ASSERT_EQ(records.size(), 4);
    EXPECT_EQ(records[0], csvHeader());
    EXPECT_EQ(records[1].mid(0, 5), (QStringList{"1", "2024-03-05T14:07:09", "0.1234", "mOhm", "0.000"}));
    EXPECT_DOUBLE_EQ(records[1][5].toDouble(), 0.1234e-3);
    EXPECT_EQ(records[2], (QStringList{"7", "2024-03-05T14:07:10", "OL", "", "", ""}));
    EXPECT_EQ(records[3].mid(0, 5), (QStringList{"8", "2024-03-05T14:07:11", "1,5", "KOhm", "say \"hi\""}));

    // The same file the library writes for the table Open loads.
    TReadingTable table;
    ASSERT_TRUE(AnyToCds(in, table).ok);
    const QString reference = dir.filePath(QStringLiteral("reference.csv"));
    ASSERT_TRUE(exportCsv(table, reference));
    EXPECT_EQ(readAll(out).toStdString(), readAll(reference).toStdString());
}

// Killed outright in the middle of a run: every row in the file is whole and is a row that
// was printed, in order; at most the row being written when the kill came is missing.
TEST(Cli, KilledLoggerLeavesWholePrintedRows) {
    for (const char* ext : {".csv", ".txt"}) {
        SCOPED_TRACE(ext);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("f") + QLatin1String(ext));
        Logger logger(file);
        ASSERT_TRUE(logger.waitForRows(3));
        logger.p.kill(); // SIGKILL
        logger.finish();
        EXPECT_EQ(logger.p.exitStatus(), QProcess::CrashExit);

        const QList<QByteArray> rows = journalRows(file, QLatin1String(ext) == QLatin1String(".csv"));
        // Every printed row is on disk; the file may hold one more, written but not yet printed.
        EXPECT_GE(rows.size(), logger.printed.size());
        EXPECT_LE(rows.size(), logger.printed.size() + 1);
        for (qsizetype i = 0; i < std::min(rows.size(), logger.printed.size()); ++i)
            EXPECT_EQ(rows[i].toStdString(), logger.printed[i].toStdString()) << "row " << i;
    }
}

// SIGTERM ends the run cleanly: exit status 0 and the file as Save (or CSV export) writes it.
TEST(Cli, TerminatedLoggerSavesTheFile) {
    for (const char* ext : {".txt", ".csv", ".xml"}) {
        SCOPED_TRACE(ext);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("f") + QLatin1String(ext));
        Logger logger(file);
        ASSERT_TRUE(logger.waitForRows(2));
        logger.p.terminate(); // SIGTERM
        logger.finish();
        EXPECT_EQ(logger.p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(logger.p.exitCode(), 0) << logger.p.readAllStandardError().toStdString();
        ASSERT_GE(logger.printed.size(), 2);

        // Loaded back, the file holds exactly the printed rows (printed values are trimmed).
        QList<QByteArray> saved;
        if (QLatin1String(ext) == QLatin1String(".csv")) {
            saved = journalRows(file, true);
        } else {
            TReadingTable table;
            ASSERT_TRUE(AnyToCds(file, table).ok);
            for (qsizetype row = 0; row < table.recordCount(); ++row) {
                QStringList fields;
                for (int c = 0; c < TReadingTable::ColumnCount; ++c)
                    fields << table.text(row, c).trimmed();
                saved << fields.join(u'\t').toUtf8();
            }
        }
        ASSERT_EQ(saved.size(), logger.printed.size());
        for (qsizetype i = 0; i < saved.size(); ++i)
            EXPECT_EQ(saved[i].toStdString(), logger.printed[i].toStdString()) << "row " << i;
        // Text as Save writes it: header, trimmed fields, CR LF.
        if (QLatin1String(ext) == QLatin1String(".txt")) {
            QByteArray expected = kTextHeader + "\r\n";
            for (const QByteArray& line : logger.printed)
                expected += line + "\r\n";
            EXPECT_EQ(readAll(file).toStdString(), expected.toStdString());
        }
        EXPECT_FALSE(QFile::exists(file + QStringLiteral(".journal.txt")));
    }
}

namespace {

// km305 run from inside a fault row's child (fork and exec: the child's limits, mounts and
// user carry over); returns the exit status and fills *err with what it said on stderr.
int spawn(const QStringList& args, QByteArray* err) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    QList<QByteArray> argv8{QFile::encodeName(km305Program())};
    for (const QString& a : args)
        argv8 << a.toLocal8Bit();
    std::vector<char*> argv;
    for (QByteArray& a : argv8)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(fds[0]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    char buf[1024];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        err->append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct CliRow {
    const char* name;
    QStringList args; // the target's place: "%T"
    const char* target;
    km::test::Fault fault;
    // The run's rows kept in a journal beside the target (the final replace failed), which the
    // command the message names must turn back into a log of `rows` readings.
    const char* journal = nullptr;
    int rows = 0;
    int oldSize = 0;         // a larger old file: a limit the journal passes but the final file does not
    bool tempBeside = false; // the temporary folder (TMPDIR) on the faulty disk too
};

class CliStorageFaults : public testing::TestWithParam<CliRow> {};

// The program as a whole under storage faults: a non-zero exit, one line saying why, the
// old file byte for byte and nothing left beside it.
TEST_P(CliStorageFaults, ExitsNonZeroAndKeepsTheOldFile) {
    using namespace km::test;
    const CliRow row = GetParam();
    QTemporaryDir inputs;
    const QString in = inputs.filePath(QStringLiteral("in.txt"));
    QByteArray text = "NO\tTime\tMainValue\tMainUnit\tSubValue\r\n";
    for (int i = 1; i <= 100; ++i)
        text += QByteArray::number(i) + "\t2024-03-05 14:07:09\t0.1234\tmOhm\t0.000\r\n";
    ASSERT_TRUE(writeAll(in, text));
    QByteArray old = "old contents, kept\n";
    if (row.oldSize > old.size()) old += QByteArray(row.oldSize - old.size(), 'o');
    QTemporaryDir dir;
    const Seen seen = runRow(dir.path(), row.fault, QString::fromLatin1(row.target), old,
                             [&](const QString& target, QString* reason) {
                                 QStringList args = row.args;
                                 args.replaceInStrings(QStringLiteral("%I"), in);
                                 args.replaceInStrings(QStringLiteral("%T"), target);
                                 if (row.tempBeside)
                                     qputenv("TMPDIR", QFile::encodeName(QFileInfo(target).path()));
                                 QByteArray err;
                                 const int status = spawn(args, &err);
                                 *reason = QString::fromLocal8Bit(err);
                                 return status == 0;
                             });
    if (!seen.skipped.isEmpty()) GTEST_SKIP() << seen.skipped.toStdString();
    EXPECT_FALSE(seen.reportedOk);
    EXPECT_EQ(seen.reason.count(u'\n'), 1) << seen.reason.toStdString();
    EXPECT_TRUE(seen.reason.startsWith(QLatin1String("km305: "))) << seen.reason.toStdString();
    EXPECT_FALSE(seen.reason.contains(QLatin1String("Unknown error"))) << seen.reason.toStdString();
    if (row.tempBeside) {
        EXPECT_TRUE(seen.reason.contains(QLatin1String("temporary folder")) &&
                    seen.reason.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))))
            << seen.reason.toStdString();
    }
    if (row.fault == Fault::Fifo) {
        EXPECT_EQ(seen.targetKind, QStringLiteral("fifo"));
    } else {
        EXPECT_EQ(seen.target, old);
    }
    if (!row.journal) {
        EXPECT_TRUE(seen.leftovers.isEmpty()) << seen.leftovers.join(u' ').toStdString();
        return;
    }
    // The rows wait in the journal, and the command the message gives brings them back.
    EXPECT_EQ(seen.leftovers, QStringList{QString::fromLatin1(row.journal)});
    const QString journal = dir.filePath(QString::fromLatin1(row.journal));
    const QString command = QStringLiteral("km305 convert %1 NEWFILE").arg(journal);
    EXPECT_TRUE(seen.reason.contains(command)) << seen.reason.toStdString();
    const QString recovered = dir.filePath(QStringLiteral("recovered.txt"));
    const Outcome r = runKm305({QStringLiteral("convert"), journal, recovered});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    TReadingTable table;
    EXPECT_TRUE(AnyToCds(recovered, table).ok);
    EXPECT_EQ(table.recordCount(), row.rows);
}

std::vector<CliRow> cliRows() {
    using km::test::Fault;
    const QStringList convert{QStringLiteral("convert"), QStringLiteral("%I"), QStringLiteral("%T")};
    const QStringList log{QStringLiteral("log"),        QStringLiteral("--simulate"),
                          QStringLiteral("--count"),    QStringLiteral("2"),
                          QStringLiteral("--output"),   QStringLiteral("%T"),
                          QStringLiteral("--overwrite")};
    std::vector<CliRow> out;
    for (Fault f : {Fault::FileSizeSignalDefault, Fault::DiskFull}) {
        out.push_back({"ConvertTxt", convert, "out.txt", f});
        out.push_back({"ConvertXml", convert, "out.xml", f});
        out.push_back({"ConvertCsv", convert, "out.csv", f});
        out.push_back({"LogTxt", log, "run.txt", f});
        out.push_back({"LogXml", log, "run.xml", f});
        out.push_back({"LogCsv", log, "run.csv", f});
    }
    // The journal takes both rows; the data packet that replaces the old file at the end is larger.
    out.push_back(
        {"LogXmlFinalReplace", log, "run.xml", Fault::FileSizeSignalDefault, "run.xml.journal.txt", 2, 400});
    // libxlsxwriter builds the workbook in the temporary folder, and says so on stderr itself.
    out.push_back({"ConvertXlsxTempFull", convert, "out.xlsx", Fault::DiskFull, nullptr, 0, 0, true});
    out.push_back({"ConvertXml", convert, "out.xml", Fault::Fifo});
    out.push_back({"LogCsv", log, "run.csv", Fault::Fifo});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, CliStorageFaults, testing::ValuesIn(cliRows()),
                         [](const testing::TestParamInfo<CliRow>& info) {
                             return std::string(info.param.name) + "_" +
                                    km::test::faultName(info.param.fault);
                         });

} // namespace

// Until the bridge is open nothing is written: an existing file stays as it was, and the
// journal of a run that was killed (the only copy of its rows) is kept, the user told.
TEST(Cli, LogTouchesNoFileBeforeLoggingStarts) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("run.txt"));
    ASSERT_TRUE(km::test::writeAll(file, "earlier rows\r\n"));
    Outcome r = runKm305(
        {QStringLiteral("log"), QStringLiteral("--simulate=none"), QStringLiteral("--output"), file});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(readAll(file), QByteArray("earlier rows\r\n"));

    for (const char* name : {"run.xml", "run.txt"}) {
        SCOPED_TRACE(name);
        const QString target = dir.filePath(QString::fromLatin1(name));
        const QString journal = target + QStringLiteral(".journal.txt");
        ASSERT_TRUE(km::test::writeAll(journal, "NO\tTime\r\n1\tkept\r\n"));
        r = runKm305({QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--count"),
                      QStringLiteral("1"), QStringLiteral("--output"), target});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QFile::encodeName(journal))) << r.err.toStdString();
        EXPECT_EQ(readAll(journal), QByteArray("NO\tTime\r\n1\tkept\r\n"));
    }
    EXPECT_EQ(readAll(file), QByteArray("earlier rows\r\n"));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("run.xml"))));
}

// A hang-up, or the reader of stdout going away (km305 log | head -n 1), ends the run as
// SIGTERM does: exit 0 and the file saved. An existing file is replaced only then, and its
// journal removed.
TEST(Cli, HangupAndBrokenPipeSaveTheFile) {
    for (const bool hangup : {true, false}) {
        SCOPED_TRACE(hangup ? "SIGHUP" : "SIGPIPE");
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("f.xml"));
        ASSERT_TRUE(km::test::writeAll(file, "old"));
        Logger logger(file, {QStringLiteral("--overwrite")});
        QProcess head;
        if (hangup) {
            ASSERT_TRUE(logger.waitForRows(1));
            ::kill(pid_t(logger.p.processId()), SIGHUP);
        } else {
            // A second logger whose stdout is head's stdin; head leaves after one line.
            logger.p.kill();
            logger.p.waitForFinished();
            logger.p.setStandardOutputProcess(&head);
            head.start(QStringLiteral("head"), {QStringLiteral("-n"), QStringLiteral("1")});
            logger.p.start(km305Program(), {QStringLiteral("log"), QStringLiteral("--simulate"),
                                            QStringLiteral("--interval"), QStringLiteral("1000"),
                                            QStringLiteral("--output"), file, QStringLiteral("--overwrite")});
            ASSERT_TRUE(head.waitForFinished(kWaitMs));
        }
        EXPECT_TRUE(logger.p.waitForFinished(kWaitMs));
        EXPECT_EQ(logger.p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(logger.p.exitCode(), 0) << logger.p.readAllStandardError().toStdString();
        TReadingTable table;
        ASSERT_TRUE(AnyToCds(file, table).ok);
        EXPECT_GE(table.recordCount(), 1);
        EXPECT_FALSE(QFile::exists(file + QStringLiteral(".journal.txt")));
    }
}

// Mistakes in the arguments are ours to report, in one line with exit status 2, before
// any display platform is loaded (none is available here).
TEST(Cli, BadArgumentsNeedNoDisplay) {
    const QList<QStringList> cases{
        {QStringLiteral("log"), QStringLiteral("--count"), QStringLiteral("-3")},
        {QStringLiteral("log"), QStringLiteral("--interval"), QStringLiteral("-5")},
        {QStringLiteral("-x")},
        {QStringLiteral("convert"), QStringLiteral("-a.txt"), QStringLiteral("b.txt")},
        {QStringLiteral("log"), QStringLiteral("--output"), QString()},
        {QStringLiteral("log"), QStringLiteral("--trace"), QString()},
        {QStringLiteral("log"), QStringLiteral("--format"), QStringLiteral("xml")},
        {QStringLiteral("list"), QStringLiteral("--format"), QStringLiteral("jsonl")},
        {QStringLiteral("log"), QStringLiteral("--publish"), QStringLiteral("http://127.0.0.1/a")},
        {QStringLiteral("log"), QStringLiteral("--publish"), QStringLiteral("mqtt://127.0.0.1/a/#")},
        {QStringLiteral("log"), QStringLiteral("--publish-qos"), QStringLiteral("1")},
        {QStringLiteral("log"), QStringLiteral("--publish"), QStringLiteral("mqtt://127.0.0.1/a"),
         QStringLiteral("--publish-qos"), QStringLiteral("2")},
        {QStringLiteral("log"), QStringLiteral("--publish"), QStringLiteral("mqtt://127.0.0.1:/a")},
        {QStringLiteral("log"), QStringLiteral("--publish"), QStringLiteral("mqtt://127.0.0.1/a\u0085")},
        {QStringLiteral("log"), QStringLiteral("--publish"), QStringLiteral("mqtt://127.0.0.1/a%EF%BF%BE")},
        {QStringLiteral("log"), QStringLiteral("--publish"), QStringLiteral("mqtt://127.0.0.1/a"),
         QStringLiteral("--publish-ca"), QStringLiteral("/etc/hostname")}, // not mqtts://
        {QStringLiteral("log"), QStringLiteral("--publish"), QStringLiteral("mqtts://127.0.0.1/a"),
         QStringLiteral("--publish-ca"), QStringLiteral("/etc/hostname")}, // no certificate in it
        {QStringLiteral("log"), QStringLiteral("--publish"), QStringLiteral("mqtt://127.0.0.1/a"),
         QStringLiteral("--publish-drain"), QStringLiteral("-1")},
        {QStringLiteral("log"), QStringLiteral("--publish-drain"), QStringLiteral("5")},
        // Checked before Qt's own options would load a platform.
        {QStringLiteral("--simulate=bogus")},
        {QStringLiteral("-style"), QStringLiteral("fusion"), QStringLiteral("--simulate=bogus")},
        {QStringLiteral("log"), QStringLiteral("--count"), QStringLiteral("0"), QStringLiteral("-style"),
         QStringLiteral("fusion")},
        {QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("-platform"),
         QStringLiteral("xcb")},
        {QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--append")},
        {QStringLiteral("log"), QStringLiteral("--output"), QStringLiteral("x.txt"),
         QStringLiteral("--append"), QStringLiteral("--overwrite")},
        {QStringLiteral("convert"), QStringLiteral("in.txt"), QStringLiteral("out.txt"),
         QStringLiteral("--overwrite")},
        {QStringLiteral("log"), QStringLiteral("--output"), QStringLiteral("x.txt"),
         QStringLiteral("--rotate"), QStringLiteral("weekly")},
        {QStringLiteral("log"), QStringLiteral("--output"), QStringLiteral("x.txt"),
         QStringLiteral("--rotate"), QStringLiteral("10X")},
        {QStringLiteral("log"), QStringLiteral("--output"), QStringLiteral("x.txt"),
         QStringLiteral("--rotate"), QStringLiteral("0")},
        {QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--rotate"),
         QStringLiteral("daily")},
        {QStringLiteral("log"), QStringLiteral("--output"), QStringLiteral("x.txt"),
         QStringLiteral("--rotate"), QStringLiteral("daily"), QStringLiteral("--append")},
        {QStringLiteral("convert"), QStringLiteral("in.txt"), QStringLiteral("out.txt"),
         QStringLiteral("--rotate"), QStringLiteral("daily")},
    };
    for (const QStringList& args : cases) {
        SCOPED_TRACE(args.join(u' ').toStdString());
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(v));
        p.setProcessEnvironment(env);
        p.start(km305Program(), args);
        ASSERT_TRUE(p.waitForFinished(kWaitMs));
        const QByteArray err = p.readAllStandardError();
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 2) << err.toStdString();
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
        EXPECT_TRUE(err.startsWith("km305: ")) << err.toStdString();
    }
}

// A trace that cannot be written fails the run, saying why.
TEST(Cli, TraceWriteErrorsFailTheRun) {
    const Outcome r =
        runKm305({QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--count"),
                  QStringLiteral("1"), QStringLiteral("--trace"), QStringLiteral("/dev/full")});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains("--trace: /dev/full: No space left on device")) << r.err.toStdString();
}

// Input that is no regular file is refused at once (a FIFO would block for ever), and a bad
// file's bytes reach the terminal without their control characters.
TEST(Cli, ConvertRefusesFifosAndQuotesNoControlBytes) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("in.xls"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    Outcome r = runKm305({QStringLiteral("convert"), fifo, dir.filePath(QStringLiteral("out.txt"))});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains("not a regular file")) << r.err.toStdString();

    const QString bad = dir.filePath(QStringLiteral("bad.txt"));
    ASSERT_TRUE(km::test::writeAll(bad, "h\r\n\x1b]0;owned\x07\x1b[2J\tx\r\n"));
    r = runKm305({QStringLiteral("convert"), bad, dir.filePath(QStringLiteral("out.txt"))});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    for (char c : r.err.chopped(1))
        EXPECT_FALSE(uchar(c) < 0x20 || uchar(c) == 0x7F)
            << "control byte " << int(c) << " in " << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("out.txt"))));
}

namespace {

// Blocks until a file named `name` is created in dir (inotify; no polling), a minute at most.
class CreationWatch {
public:
    CreationWatch(const QString& dir, const QString& name) : m_name(QFile::encodeName(name)) {
        m_fd = ::inotify_init1(IN_CLOEXEC);
        ::inotify_add_watch(m_fd, QFile::encodeName(dir).constData(), IN_CREATE | IN_MOVED_TO);
    }
    ~CreationWatch() { ::close(m_fd); }
    bool wait() {
        alignas(inotify_event) char buf[4096];
        pollfd p{m_fd, POLLIN, 0};
        while (::poll(&p, 1, kWaitMs) == 1) {
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len && m_name == e->name) return true;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        return false;
    }

private:
    int m_fd = -1;
    QByteArray m_name;
};

} // namespace

// A run that logs no reading (stopped, its bridge pulled, its meter silent) writes nothing:
// an existing log keeps every byte, even when the run was told to replace it, and no journal
// stays behind.
TEST(Cli, ARunWithoutAReadingLeavesTheLogAsItWas) {
    struct Way {
        const char* name;
        const char* bridges; // a meter that never answers, or a bridge pulled at once
        int signal;          // sent once the run's journal exists; 0: the run ends by itself
        int exitCode;
    };
    const Way ways[] = {{"Ctrl+C", "ch9329@9600", SIGINT, 0},
                        {"SIGTERM", "ch9329@9600", SIGTERM, 0},
                        {"SIGHUP", "ch9329@9600", SIGHUP, 0},
                        {"bridge pulled", "cp2110:unplug=1", 0, 1},
                        {"meter silent", "ch9329@9600", 0, 1}};
    const QByteArray old =
        "NO\tTime\tMainValue\tMainUnit\tSubValue\r\n1\t2024-03-05 14:07:09\t0.5\tOhm\t1\r\n";
    for (const Way& w : ways) {
        for (const char* told : {"--overwrite", "--append"}) {
            SCOPED_TRACE(std::string(w.name) + " " + told);
            QTemporaryDir dir;
            const QString file = dir.filePath(QStringLiteral("run.txt"));
            ASSERT_TRUE(km::test::writeAll(file, old));
            CreationWatch journal(dir.path(), QStringLiteral("run.txt.journal.txt"));
            QProcess p;
            p.start(km305Program(),
                    {QStringLiteral("log"), QStringLiteral("--simulate=%1").arg(QLatin1String(w.bridges)),
                     QStringLiteral("--output"), file, QLatin1String(told)});
            if (w.signal) {
                ASSERT_TRUE(journal.wait());
                ::kill(pid_t(p.processId()), w.signal);
            }
            ASSERT_TRUE(p.waitForFinished(kWaitMs));
            const QByteArray err = p.readAllStandardError();
            EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(p.exitCode(), w.exitCode) << err.toStdString();
            EXPECT_TRUE(
                err.contains("no reading was logged; " + QFile::encodeName(file) + " was left as it was"))
                << err.toStdString();
            EXPECT_TRUE(p.readAllStandardOutput().isEmpty());
            EXPECT_EQ(readAll(file), old);
            EXPECT_EQ(km::test::leftoversIn(dir.path(), {QStringLiteral("run.txt")}), QStringList());
        }
    }
}

// The rows a run leaves in its file when it is killed are never written over by the next
// run on that name unless it is told to (and told to add, it keeps them); a run while another
// holds the file is refused.
TEST(Cli, ALoggedFileIsNeverReplacedUnasked) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("run.txt"));
    {
        Logger killed(file);
        ASSERT_TRUE(killed.waitForRows(2));
        // Meanwhile a second run on the same file, told to replace it, is refused.
        const Outcome second =
            runKm305({QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--count"),
                      QStringLiteral("1"), QStringLiteral("--output"), file, QStringLiteral("--overwrite")});
        EXPECT_EQ(second.exitCode, 2);
        EXPECT_EQ(second.err,
                  "km305: --output: " + QFile::encodeName(file) + " is being written by another km305 run\n");
        killed.p.kill();
        killed.p.waitForFinished();
    }
    const QByteArray rows = readAll(file);
    ASSERT_EQ(lines(rows, true).size(), 3) << rows.toStdString(); // the header and two rows

    Outcome r = runKm305({QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--count"),
                          QStringLiteral("1"), QStringLiteral("--output"), file});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "km305: --output: " + QFile::encodeName(file) +
                         " exists; --append adds this run's rows to it, --overwrite replaces it\n");
    EXPECT_EQ(readAll(file), rows);

    r = runKm305({QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--count"),
                  QStringLiteral("1"), QStringLiteral("--output"), file, QStringLiteral("--append")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QByteArray appended = readAll(file);
    EXPECT_TRUE(appended.startsWith(rows)) << appended.toStdString();
    EXPECT_EQ(lines(appended, true).size(), 4);
    EXPECT_TRUE(appended.endsWith(r.out.trimmed() + "\r\n")) << appended.toStdString();
    EXPECT_EQ(km::test::leftoversIn(dir.path(), {QStringLiteral("run.txt")}), QStringList());
}

// An output name that exists and is no regular file is refused as it is: no "pipe.xls" is
// made beside a FIFO named pipe.
TEST(Cli, OutputNamesThatAreNoFilesAreRefusedAsTheyAre) {
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    ASSERT_TRUE(km::test::writeAll(in, "NO\tTime\tMainValue\tMainUnit\tSubValue\r\n1\tt\t1\tOhm\t2\r\n"));
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    for (const QStringList& args :
         {QStringList{QStringLiteral("convert"), in, fifo},
          QStringList{QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--count"),
                      QStringLiteral("1"), QStringLiteral("--output"), fifo}}) {
        SCOPED_TRACE(args.first().toStdString());
        const Outcome r = runKm305(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "km305: " + QByteArray(args.first() == QLatin1String("log") ? "--output: " : "") +
                             QFile::encodeName(fifo) + " is a FIFO, not a regular file\n");
    }
    EXPECT_EQ(km::test::leftoversIn(dir.path(), {QStringLiteral("in.txt"), QStringLiteral("pipe")}),
              QStringList());
}

// A row the file cannot take (its journal removed mid-run) still reaches the other sinks: it is
// printed, the run ends with a failure, and the final message counts it among the rows saved.
TEST(Cli, ARowTheFileRefusesIsStillPrintedAndCounted) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("run.txt"));
    Logger logger(file);
    ASSERT_TRUE(logger.waitForRows(2));
    ASSERT_TRUE(QFile::remove(file));
    logger.finish();
    const QByteArray err = logger.p.readAllStandardError();
    EXPECT_EQ(logger.p.exitCode(), 1) << err.toStdString();
    const QString recovered = dir.filePath(QStringLiteral("run.recovered.txt"));
    const qsizetype n = logger.printed.size();
    ASSERT_GE(n, 3);
    EXPECT_TRUE(err.contains(
        QStringLiteral("the %1 rows of this run are saved in %2").arg(n).arg(recovered).toUtf8()))
        << err.toStdString();
    QByteArray expected = kTextHeader + "\r\n";
    for (const QByteArray& line : logger.printed)
        expected += line + "\r\n";
    EXPECT_EQ(readAll(recovered).toStdString(), expected.toStdString());
}

// One file, one run, whatever name reaches it: while a run replaces a file at its end, a second
// run through a symbolic or hard link is refused, naming the file as the first run has it.
TEST(Cli, ASecondRunThroughAnotherNameIsRefused) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("run.txt"));
    const QByteArray old = kTextHeader + "\r\n1\t2024-03-05 14:07:09\t0.5\tOhm\t1\r\n";
    ASSERT_TRUE(km::test::writeAll(file, old));
    const QString symbolic = dir.filePath(QStringLiteral("symbolic.txt"));
    const QString hard = dir.filePath(QStringLiteral("hard.txt"));
    ASSERT_EQ(::symlink("run.txt", QFile::encodeName(symbolic).constData()), 0);
    ASSERT_EQ(::link(QFile::encodeName(file).constData(), QFile::encodeName(hard).constData()), 0);
    Logger first(file, {QStringLiteral("--append")});
    ASSERT_TRUE(first.waitForRows(1));
    for (const QString& name : {symbolic, hard}) {
        SCOPED_TRACE(name.toStdString());
        const Outcome second =
            runKm305({QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--count"),
                      QStringLiteral("1"), QStringLiteral("--output"), name, QStringLiteral("--overwrite")});
        EXPECT_EQ(second.exitCode, 2);
        EXPECT_EQ(second.err, "km305: --output: " + QFile::encodeName(name) +
                                  " is being written by another km305 run (as " + QFile::encodeName(file) +
                                  ")\n");
        EXPECT_TRUE(second.out.isEmpty());
    }
    first.p.terminate();
    first.finish();
    EXPECT_EQ(first.p.exitCode(), 0) << first.p.readAllStandardError().toStdString();
    QByteArray expected = old;
    for (const QByteArray& line : first.printed)
        expected += line + "\r\n";
    EXPECT_EQ(readAll(file).toStdString(), expected.toStdString());
}

// What the end of a run could not do is found before any reading is taken (exit 2, nothing
// printed, the file as it was); what the README takes as no log, or a link to follow, is logged.
TEST(Cli, OutputFilesAreJudgedBeforeTheRun) {
    const QByteArray oldCsv = "NO,Time,MainValue,MainUnit,SubValue,ValueOhm,Device,Operator\r\n"
                              "1,2024-03-05T14:07:09,0.5,Ohm,1,0.5,/dev/hidraw7,Ann\r\n";
    struct Row {
        const char* name;
        const char* file;
        QByteArray old; // null: a dangling symbolic link to real.txt
        int mode;
        const char* told;
        int exitCode;
        const char* said; // a part of stderr, for a refusal
    };
    const Row rows[] = {
        {"a file nobody may write", "run.txt", kTextHeader + "\r\n", 0444, "--overwrite", 2, "no permission"},
        {"a csv without a column", "run.csv", "NO,Time,MainValue\r\n1,t,0.5\r\n", 0644, "--append", 2,
         "no MainUnit column"},
        {"an empty file to append to", "run.txt", QByteArray(""), 0644, "--append", 0, nullptr},
        {"a dangling link", "link.txt", QByteArray(), 0644, "--append", 0, nullptr},
        {"a csv with columns of its own", "run.csv", oldCsv, 0644, "--append", 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        const QString file = dir.filePath(QString::fromLatin1(row.file));
        const QString real = row.old.isNull() ? dir.filePath(QStringLiteral("real.txt")) : file;
        if (row.old.isNull()) {
            ASSERT_EQ(::symlink("real.txt", QFile::encodeName(file).constData()), 0);
        } else {
            ASSERT_TRUE(km::test::writeAll(file, row.old));
            ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), mode_t(row.mode)), 0);
        }
        const Outcome r =
            runKm305({QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--count"),
                      QStringLiteral("1"), QStringLiteral("--output"), file, QLatin1String(row.told)});
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err.toStdString();
        if (row.said) {
            EXPECT_TRUE(r.err.contains(row.said)) << r.err.toStdString();
            EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
            EXPECT_TRUE(r.out.isEmpty());
            EXPECT_EQ(readAll(file), row.old);
            EXPECT_EQ(km::test::leftoversIn(dir.path(), {QString::fromLatin1(row.file)}), QStringList());
            continue;
        }
        const QByteArray now = readAll(real);
        EXPECT_TRUE(now.startsWith(row.old)) << now.toStdString();
        TReadingTable table;
        EXPECT_TRUE(AnyToCds(real, table).ok);
        EXPECT_EQ(table.recordCount(), row.old.isEmpty() ? 1 : 2);
        if (row.old == oldCsv) {
            EXPECT_TRUE(now.endsWith(",,\r\n")) << now.toStdString();
        }
    }
}

// Through the program: a meter whose frames are damaged on the wire once it has shown the
// checksum logs only the frames that pass it, and the trace counts the others; a CP2110 that
// another program left at 7E1 answers `log` and the probe names what it found.
TEST(Cli, DamagedFramesAreNotLoggedAndAChipLeftAt7E1Answers) {
    QTemporaryDir dir;
    const QString trace = dir.filePath(QStringLiteral("trace.txt"));
    Outcome r = runKm305({QStringLiteral("log"), QStringLiteral("--simulate=cp2110:corrupt=3"),
                          QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--trace"), trace});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(lines(r.out).size(), 3) << r.out.toStdString();
    const QByteArray t = readAll(trace);
    EXPECT_TRUE(t.contains("\n# sim:hidraw0: display frames carry a checksum: checked from here on\n"))
        << t.toStdString();
    EXPECT_TRUE(
        t.contains("\n# sim:hidraw0: display frame failed its checksum, dropped (1 so far): AB CD 17 "))
        << t.toStdString();

    r = runKm305({QStringLiteral("log"), QStringLiteral("--simulate=cp2110:line=7e1"),
                  QStringLiteral("--count"), QStringLiteral("2")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(lines(r.out).size(), 2) << r.out.toStdString();

    r = runKm305({QStringLiteral("probe"), QStringLiteral("--simulate=cp2110:line=7e1:nosum")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(
        r.out.contains("  CP2110 line found at 115200 baud, 7 data bits, even parity, not the meter's"))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("frame checksum: not sent by this meter")) << r.out.toStdString();
}
