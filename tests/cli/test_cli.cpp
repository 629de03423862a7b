// The command line, run as the user runs it: the km305 program (KM305_BIN) in a child process
// over simulated bridges, with its output, exit status and files.
#include "csvexport.h"
#include "logfiles.h"
#include "readingtable.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <map>

using namespace km;

namespace {

// Bounds every wait on the child process, whether for its exit or for new output.
constexpr int kWaitMs = 60000;

// The defaults stand for a process that never reported an exit.
struct Outcome {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QByteArray out, err;
};

// The program path comes from the environment. If KM305_BIN is unset, the path is empty, start
// fails and waitForFinished returns false, so run() reports it as not ending.
QString program() {
    return qEnvironmentVariable("KM305_BIN");
}

// Blocks until the child exits. After kWaitMs it kills the child, records a non-fatal failure and
// still returns what was captured, so the caller's checks also run. Output is read only after the
// exit, from QProcess's buffers.
Outcome run(const QStringList& args) {
    QProcess p;
    p.start(program(), args);
    Outcome r;
    if (!p.waitForFinished(kWaitMs)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "km305 " << args.join(' ').toStdString() << " did not end";
    }
    r.exitCode = p.exitCode();
    r.status = p.exitStatus();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// A missing or unreadable file reads as empty, so comparisons fail instead of stopping the test.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Lines ended by LF, or by CR LF when crlf (a lone LF then stays in its line).
QList<QByteArray> lines(const QByteArray& text, bool crlf = false) {
    // "a\nb\n" and "a\nb" both give {"a", "b"}, with no trailing empty line. With crlf, "x\ny\r\n"
    // gives {"x\ny"}, and empty text gives an empty list.
    QList<QByteArray> out;
    const QByteArray eol = crlf ? "\r\n" : "\n";
    qsizetype from = 0;
    for (qsizetype at; (at = text.indexOf(eol, from)) >= 0; from = at + eol.size())
        out << text.mid(from, at - from);
    if (from < text.size()) out << text.mid(from);
    return out;
}

// RFC 4180 records of a complete CSV text.
QList<QStringList> parseCsv(const QString& text) {
    // A doubled quote inside quotes adds one quote, so "say ""hi""" reads as say "hi". A comma
    // ends a field and only CR LF ends a record; a lone CR or LF is field text.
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
    // Every record has to end with CR LF; otherwise the last field or row is left over here and
    // flagged.
    EXPECT_TRUE(field.isEmpty() && row.isEmpty() && !quoted) << "an incomplete last record";
    return rows;
}

// A logging run that prints rows as they come; stopped from outside.
class Logger {
public:
    // Logs from the simulated bridge once a second into the output file, printing each row to
    // standard output as well.
    explicit Logger(const QString& output) {
        p.start(program(), {QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--interval"),
                            QStringLiteral("1000"), QStringLiteral("--output"), output});
    }
    // Kills a child that is still running, so a failed assertion never leaves a logger behind.
    ~Logger() {
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
    }
    // Waits until n rows have been printed (blocking on the pipe, no polling).
    bool waitForRows(int n) {
        // Reads until n complete lines have arrived, keeping any partial line in pending for the
        // next call. It returns false if no output comes within kWaitMs.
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
    // Call after kill or terminate: it collects the rest of the output, and lines() also keeps a
    // last line without LF.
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

// The five tab-separated column titles that open a text log.
const QByteArray kTextHeader = "NO\tTime\tMainValue\tMainUnit\tSubValue";

// The rows of a journal, as the five fields the program printed for them.
QList<QByteArray> journalRows(const QString& file, bool csv) {
    // Text journals must end with CR LF and open with kTextHeader; their rows are returned as they
    // are. CSV rows are rebuilt as the printed line: the ISO T becomes a space, fields three to
    // five are trimmed, the sixth field is dropped and the rest are joined with tabs.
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
        // A short record has already failed the size check; it is skipped so the indexing below
        // stays in range.
        if (r.size() < 5) continue;
        QString time = r[1];
        time.replace(u'T', u' '); // ISO 8601 in CSV
        rows << QStringList{r[0], time, r[2].trimmed(), r[3].trimmed(), r[4].trimmed()}.join(u'\t').toUtf8();
    }
    return rows;
}

} // namespace

// --count 3 prints exactly three rows, numbered from 1, each with five tab-separated fields and a
// second-precision time.
TEST(Cli, LogPrintsTheCountedRows) {
    const Outcome r = run({QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--count"),
                           QStringLiteral("3")});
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

// One row per simulated bridge, in the order given, carrying its vendor:product identifier between
// tabs.
TEST(Cli, ListShowsEachSimulatedBridge) {
    const Outcome r = run({QStringLiteral("list"), QStringLiteral("--simulate=ch9329,cp2110")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QByteArray> rows = lines(r.out);
    ASSERT_EQ(rows.size(), 2) << r.out.toStdString();
    EXPECT_TRUE(rows[0].startsWith("CH9329\t")) << rows[0].toStdString();
    EXPECT_TRUE(rows[0].contains("\t1a86:e429\t"));
    EXPECT_TRUE(rows[1].startsWith("CP2110\t")) << rows[1].toStdString();
    EXPECT_TRUE(rows[1].contains("\t10c4:ea80\t"));
}

TEST(Cli, ACompositeCh9329ListsOneBridge) {
    const Outcome r = run({QStringLiteral("list"), QStringLiteral("--simulate=ch9329:composite")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QByteArray> rows = lines(r.out);
    ASSERT_EQ(rows.size(), 1) << r.out.toStdString();
    EXPECT_TRUE(rows[0].startsWith("CH9329\t"));
}

// Nothing goes to standard output; the error names the silence and the 19200 baud the meter needs.
TEST(Cli, LogOfAMeterThatNeverAnswersEndsAndNamesTheSpeed) {
    // A CH9329 left at its factory 9600 baud: every write succeeds, the meter hears garbage.
    const Outcome r = run({QStringLiteral("log"), QStringLiteral("--simulate=ch9329@9600"),
                           QStringLiteral("--count"), QStringLiteral("1")});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains("meter silent")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("19200 baud")) << r.err.toStdString();
}

TEST(Cli, ProbeShowsBothBridgesAndTheAnsweredPoll) {
    const Outcome r =
        run({QStringLiteral("probe"), QStringLiteral("--simulate=ch9329,cp2110"), QStringLiteral("--json")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    QJsonParseError error;
    const QJsonObject doc = QJsonDocument::fromJson(r.out, &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError) << r.out.toStdString();
    EXPECT_TRUE(doc.value(QStringLiteral("meter_answered")).toBool());
    const QJsonArray nodes = doc.value(QStringLiteral("nodes")).toArray();
    ASSERT_EQ(nodes.size(), 2);
    // Nodes are keyed by bridge name, so the checks do not depend on their order. A missing bridge
    // yields an empty object, which fails the checks below.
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

// The cause must appear both in the last line of standard output and on standard error, with exit
// code 1.
TEST(Cli, ProbeNamesTheCauseWhenNothingAnswers) {
    struct Case {
        const char* bridges;
        const char* cause;
    } const cases[] = {
        {"ch9329@9600", "19200 baud"},
        {"none", "no bridge found"},
    };
    for (const Case& c : cases) {
        const Outcome r =
            run({QStringLiteral("probe"), QStringLiteral("--simulate=%1").arg(QLatin1String(c.bridges))});
        EXPECT_EQ(r.exitCode, 1) << c.bridges;
        const QList<QByteArray> out = lines(r.out);
        ASSERT_FALSE(out.isEmpty()) << c.bridges;
        EXPECT_TRUE(out.last().contains(c.cause)) << out.last().toStdString();
        EXPECT_TRUE(r.err.contains(c.cause)) << r.err.toStdString();
    }
}

// Exactly one non-empty line on standard error, ending with LF, and nothing on standard output.
TEST(Cli, LogWithoutABridgeSaysWhyInOneLine) {
    const Outcome r = run({QStringLiteral("log"), QStringLiteral("--simulate=none")});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.endsWith('\n'));
    EXPECT_GT(r.err.trimmed().size(), 0);
}

// For each target type, a missing input gives the load error and no target file is created.
TEST(Cli, ConvertOfAMissingFileWritesNothing) {
    QTemporaryDir dir;
    for (const char* out : {"out.csv", "out.xls", "out.xml"}) {
        SCOPED_TRACE(out);
        const QString target = dir.filePath(QString::fromLatin1(out));
        const Outcome r =
            run({QStringLiteral("convert"), dir.filePath(QStringLiteral("missing.xls")), target});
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
    EXPECT_NE(run({QStringLiteral("convert"), dir.filePath(QStringLiteral("missing.txt")), kept}).exitCode,
              0);
    EXPECT_EQ(readAll(kept), QByteArray("old"));
}

// The input has an OL row with empty fields, a comma in a value and quotes in a field. The CSV
// shows ISO times with T and a sixth column in Ohm: 0.1234 mOhm is 0.1234e-3. That column is empty
// for OL.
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
    const Outcome r = run({QStringLiteral("convert"), in, out});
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
    // The command's output must match, byte for byte, what exportCsv writes for the same file
    // loaded with AnyToCds.
    ASSERT_TRUE(AnyToCds(in, table).ok);
    const QString reference = dir.filePath(QStringLiteral("reference.csv"));
    ASSERT_TRUE(exportCsv(table, reference));
    EXPECT_EQ(readAll(out).toStdString(), readAll(reference).toStdString());
}

// Killed outright in the middle of a run: every row in the file is whole and is a row that
// was printed, in order; at most the row being written when the kill came is missing.
TEST(Cli, KilledLoggerLeavesWholePrintedRows) {
    // QProcess::kill sends SIGKILL on Unix, so the child cannot run any cleanup and the exit is a
    // crash.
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
        // Only the rows present in both lists are compared; the one extra row allowed above is
        // left unchecked.
        for (qsizetype i = 0; i < std::min(rows.size(), logger.printed.size()); ++i)
            EXPECT_EQ(rows[i].toStdString(), logger.printed[i].toStdString()) << "row " << i;
    }
}

// SIGTERM ends the run cleanly: exit status 0 and the file as Save (or CSV export) writes it.
TEST(Cli, TerminatedLoggerSavesTheFile) {
    // QProcess::terminate sends SIGTERM on Unix. For text and XML the saved file is loaded back
    // and each field trimmed, so it compares with the printed rows.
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
        // After a clean end, no file named after the output plus ".journal.txt" remains beside it.
        EXPECT_FALSE(QFile::exists(file + QStringLiteral(".journal.txt")));
    }
}
