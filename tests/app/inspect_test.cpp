// SPDX-License-Identifier: GPL-3.0-or-later
// km305 inspect run as a user runs it: the program (KM305_BIN) in a child process over virtual
// meters presenting the parts a file lists; what it prints and the records it writes.
#include "files.h"
#include "km305process.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

using namespace km::test;

namespace {

struct Part {
    double ohms;
    bool unstable;
};

// The parts file: values across three ranges and an unstable part, which wanders for 3 s.
const char kPartsFile[] = "100.2m\n50.05m\nunstable 3\n1.2340\n100.2m\n199.5m\n";
const std::vector<Part> kParts{{0.1002, false}, {0.05005, false}, {0.05005, true},
                               {1.234, false},  {0.1002, false},  {0.1995, false}};

QString writeParts(const QTemporaryDir& dir) {
    const QString name = dir.filePath(QStringLiteral("parts.txt"));
    writeAll(name, kPartsFile);
    return name;
}

double unitFactor(const QString& unit) {
    return unit == QLatin1String("mOhm") ? 1e-3 : unit == QLatin1String("KOhm") ? 1e3 : 1.0;
}

// One display count of the text in its unit.
double countOf(const QString& display, const QString& unit) {
    const qsizetype point = display.indexOf(u'.');
    const int decimals = point < 0 ? 0 : int(display.size() - point - 1);
    return unitFactor(unit) * std::pow(10.0, -decimals);
}

// RFC 4180 fields of one line (no line breaks inside a field here).
QStringList csvFields(const QString& line) {
    QStringList fields{QString()};
    bool quoted = false;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted && c == u'"' && i + 1 < line.size() && line[i + 1] == u'"') {
            fields.last() += c;
            ++i;
        } else if (c == u'"') {
            quoted = !quoted;
        } else if (c == u',' && !quoted) {
            fields << QString();
        } else {
            fields.last() += c;
        }
    }
    return fields;
}

QList<QStringList> csvRecords(const QString& file) {
    QList<QStringList> records;
    for (const QByteArray& line : lines(readAll(file), true))
        if (!line.isEmpty()) records << csvFields(QString::fromUtf8(line));
    return records;
}

// The records hold exactly the parts listed, in order, each within one display count.
void expectParts(const QList<QStringList>& records, const std::vector<Part>& parts, size_t count) {
    ASSERT_EQ(size_t(records.size()), count + 1); // the header first
    const QStringList header = records[0];
    const auto col = [&header](const char* name) { return header.indexOf(QLatin1String(name)); };
    ASSERT_GE(col("Raw (Ohm)"), 0);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        const QStringList& r = records[qsizetype(i + 1)];
        EXPECT_EQ(r[col("Sequence")], QString::number(i + 1));
        const double raw = r[col("Raw (Ohm)")].toDouble();
        const QString verdict = r[col("Verdict")];
        if (parts[i].unstable) {
            EXPECT_EQ(verdict, QStringLiteral("unstable"));
            continue;
        }
        EXPECT_NE(verdict, QStringLiteral("unstable"));
        const double count1 = countOf(r[col("Display")], r[col("Unit")]);
        EXPECT_LE(std::fabs(raw - parts[i].ohms), count1 * 1.0001)
            << r.join(u',').toStdString() << " for " << parts[i].ohms;
    }
}

} // namespace

// Every part the file lists, in order, once each, within one display count, the unstable one
// as such; judged by the limits; the same records in the file and on the screen.
TEST(Inspect, RecordsExactlyTheListedPartsInOrder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString parts = writeParts(dir), out = dir.filePath(QStringLiteral("parts.csv"));
    const Outcome r =
        runKm305({QStringLiteral("inspect"), QStringLiteral("--simulate=cp2110:parts=") + parts,
                  QStringLiteral("--count"), QString::number(kParts.size()), QStringLiteral("--settle-time"),
                  QStringLiteral("1.5"), QStringLiteral("--nominal"), QStringLiteral("100m"),
                  QStringLiteral("--tolerance"), QStringLiteral("1%"), QStringLiteral("--part-id"),
                  QStringLiteral("A{n:0000}"), QStringLiteral("--lot"), QStringLiteral("L7, night"),
                  QStringLiteral("--output"), out});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QStringList> records = csvRecords(out);
    expectParts(records, kParts, kParts.size());
    const QStringList header = records[0];
    const auto col = [&header](const char* name) { return header.indexOf(QLatin1String(name)); };
    const char* verdicts[] = {"PASS", "FAIL", "unstable", "FAIL", "PASS", "FAIL"};
    for (size_t i = 0; i < kParts.size(); ++i) {
        const QStringList& rec = records[qsizetype(i + 1)];
        EXPECT_EQ(rec[col("Verdict")].toStdString(), verdicts[i]) << i;
        EXPECT_EQ(rec[col("Part ID")], QStringLiteral("A%1").arg(i + 1, 4, 10, QLatin1Char('0')));
    }
    // The screen shows the same parts, one line each.
    const QList<QByteArray> shown = lines(r.out);
    ASSERT_EQ(size_t(shown.size()), kParts.size()) << r.out.toStdString();
    EXPECT_TRUE(shown[0].startsWith("1\tA0001\t100.20 mOhm")) << shown[0].toStdString();
    EXPECT_TRUE(r.err.contains("6 part(s): 2 PASS, 3 FAIL, 1 unstable")) << r.err.toStdString();
    // The lot's comma is quoted, not a column of its own.
    EXPECT_TRUE(readAll(out).contains("\"L7, night\"")) << readAll(out).toStdString();
    EXPECT_EQ(records[1][col("Lot")], QStringLiteral("L7, night"));
}

// km305 stats over a part file: one reading per part, the corrected value, the unstable part apart.
TEST(Inspect, StatsOverAPartFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString parts = writeParts(dir), out = dir.filePath(QStringLiteral("parts.csv"));
    const Outcome run =
        runKm305({QStringLiteral("inspect"), QStringLiteral("--simulate=cp2110:parts=") + parts,
                  QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--settle-time"),
                  QStringLiteral("1.5"), QStringLiteral("--offset"), QStringLiteral("0.05m"),
                  QStringLiteral("--output"), out});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QList<QStringList> records = csvRecords(out);
    ASSERT_EQ(records.size(), 4);
    const qsizetype corrected = records[0].indexOf(QStringLiteral("Corrected (Ohm)"));
    const double mean = (records[1][corrected].toDouble() + records[2][corrected].toDouble()) / 2;
    const Outcome r = runKm305({QStringLiteral("stats"), out, QStringLiteral("--json")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QJsonObject all = QJsonDocument::fromJson(r.out).object().value(QStringLiteral("all")).toObject();
    EXPECT_EQ(all.value(QStringLiteral("n")).toInt(), 2);
    EXPECT_EQ(all.value(QStringLiteral("no_value")).toInt(), 1);
    EXPECT_NEAR(all.value(QStringLiteral("mean")).toDouble(), mean, 1e-9);
}

// Two meters at once: one capture each, each file with every part of its meter.
TEST(Inspect, TwoMetersOneCaptureEach) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString parts = writeParts(dir);
    const size_t count = 4;
    const Outcome r =
        runKm305({QStringLiteral("inspect"), QStringLiteral("--simulate=cp2110:parts=%1*2").arg(parts),
                  QStringLiteral("--all"), QStringLiteral("--count"), QString::number(count),
                  QStringLiteral("--settle-time"), QStringLiteral("1.5"), QStringLiteral("--format"),
                  QStringLiteral("jsonl"), QStringLiteral("--output"),
                  dir.filePath(QStringLiteral("parts-{serial}.csv"))});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    for (const char* serial : {"SIM0001", "SIM0002"}) {
        SCOPED_TRACE(serial);
        const QList<QStringList> records =
            csvRecords(dir.filePath(QStringLiteral("parts-%1.csv").arg(serial)));
        expectParts(records, kParts, count);
        for (qsizetype i = 1; i < records.size(); ++i)
            EXPECT_EQ(records[i][records[0].indexOf(QStringLiteral("Serial"))], QLatin1String(serial));
    }
    const QList<QByteArray> shown = lines(r.out);
    ASSERT_EQ(size_t(shown.size()), 2 * count) << r.out.toStdString();
    for (const QByteArray& line : shown) {
        QJsonParseError e;
        const QJsonObject o = QJsonDocument::fromJson(line, &e).object();
        ASSERT_EQ(e.error, QJsonParseError::NoError) << line.toStdString();
        EXPECT_TRUE(o.contains(QStringLiteral("corrected")));
        EXPECT_TRUE(o.value(QStringLiteral("serial")).toString().startsWith(QStringLiteral("SIM")));
    }
}

// Part IDs from stdin, one per captured part; the run ends when they are used up.
TEST(Inspect, IdsFromStdin) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString parts = writeParts(dir), out = dir.filePath(QStringLiteral("ids.csv"));
    const Outcome r =
        runKm305({QStringLiteral("inspect"), QStringLiteral("--simulate=cp2110:parts=") + parts,
                  QStringLiteral("--ids"), QStringLiteral("-"), QStringLiteral("--output"), out},
                 QProcessEnvironment::systemEnvironment(), [](QProcess& p) {
                     QObject::connect(&p, &QProcess::started, &p, [&p] {
                         p.write("SN-1\n\nSN-2\n");
                         p.closeWriteChannel();
                     });
                 });
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QStringList> records = csvRecords(out);
    ASSERT_EQ(records.size(), 3);
    EXPECT_EQ(records[1][1], QStringLiteral("SN-1"));
    EXPECT_EQ(records[2][1], QStringLiteral("SN-2"));
}

// Files that cannot hold a part's record, and files of others, are refused before any bridge.
TEST(Inspect, OutputRefusals) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString existing = dir.filePath(QStringLiteral("old.csv"));
    writeAll(existing, "Sequence\r\n1\r\n");
    const struct {
        QString output;
        const char* says;
    } cases[] = {{dir.filePath(QStringLiteral("p.txt")), "name the file .csv"},
                 {dir.filePath(QStringLiteral("p.xml")), "name the file .csv"},
                 {existing, "exists"}};
    for (const auto& c : cases) {
        const Outcome r =
            runKm305({QStringLiteral("inspect"), QStringLiteral("--simulate"), QStringLiteral("--output"),
                      c.output, QStringLiteral("--count"), QStringLiteral("1")});
        EXPECT_EQ(r.exitCode, 2) << c.output.toStdString();
        EXPECT_TRUE(r.err.contains(c.says)) << r.err.toStdString();
        EXPECT_EQ(lines(r.err).size(), 1) << r.err.toStdString();
    }
    EXPECT_EQ(readAll(existing), QByteArray("Sequence\r\n1\r\n"));
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("p.txt"))));
}

// --rotate SIZE: a new file before one would pass SIZE, named FILE-YYYY-MM-DD[-N].csv, each a
// whole part file (its header, its records); every record in exactly one file, in order.
TEST(Inspect, RotatedFilesHoldEveryRecordOnce) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString parts = writeParts(dir);
    const Outcome r =
        runKm305({QStringLiteral("inspect"), QStringLiteral("--simulate=cp2110:parts=") + parts,
                  QStringLiteral("--count"), QString::number(kParts.size()), QStringLiteral("--settle-time"),
                  QStringLiteral("1.5"), QStringLiteral("--output"),
                  dir.filePath(QStringLiteral("parts.csv")), QStringLiteral("--rotate"),
                  QStringLiteral("700"), QStringLiteral("--store"), QStringLiteral("none")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QString day = QDate::currentDate().toString(u"yyyy-MM-dd");
    QStringList files = QDir(dir.path()).entryList({QStringLiteral("parts-*.csv")}, QDir::Files);
    ASSERT_GE(files.size(), 2) << files.join(u' ').toStdString();
    QList<QStringList> all;
    for (int n = 1; n <= files.size(); ++n) {
        const QString name = n == 1 ? QStringLiteral("parts-%1.csv").arg(day)
                                    : QStringLiteral("parts-%1-%2.csv").arg(day).arg(n);
        ASSERT_TRUE(files.contains(name)) << name.toStdString() << " in " << files.join(u' ').toStdString();
        const QString path = dir.filePath(name);
        EXPECT_LE(QFileInfo(path).size(), 700) << name.toStdString();
        const QList<QStringList> records = csvRecords(path);
        ASSERT_GE(records.size(), 2) << name.toStdString();
        if (all.isEmpty()) all << records[0];
        EXPECT_EQ(records[0], all[0]); // each file has the header
        all << records.mid(1);
    }
    expectParts(all, kParts, kParts.size());
    EXPECT_TRUE(r.err.contains(QStringLiteral("in %1 files").arg(files.size()).toUtf8()))
        << r.err.toStdString();
}

// Mistakes in the options are refused at once, with status 2.
TEST(Inspect, OptionMistakes) {
    for (const QStringList& args :
         {QStringList{QStringLiteral("--band"), QStringLiteral("0")},
          QStringList{QStringLiteral("--part-id"), QStringLiteral("A{x}")},
          QStringList{QStringLiteral("--temperature"), QStringLiteral("75")},
          QStringList{QStringLiteral("--material"), QStringLiteral("iron"), QStringLiteral("--temperature"),
                      QStringLiteral("20")},
          QStringList{QStringLiteral("--settle"), QStringLiteral("0")},
          QStringList{QStringLiteral("--ids"), QStringLiteral("file.txt")},
          QStringList{QStringLiteral("--store"), QStringLiteral("postgresql://km305:secret@localhost/plant")},
          QStringList{QStringLiteral("--store"), QStringLiteral("mysql://localhost/plant")},
          QStringList{QStringLiteral("--output"), QStringLiteral("p.csv"), QStringLiteral("--rotate"),
                      QStringLiteral("weekly")},
          QStringList{QStringLiteral("--rotate"), QStringLiteral("1M")},
          QStringList{QStringLiteral("--simulate=cp2110:parts=/no/such/parts.txt")}}) {
        const Outcome r = runKm305(QStringList{QStringLiteral("inspect")} + args);
        EXPECT_EQ(r.exitCode, 2) << args.join(u' ').toStdString();
        EXPECT_EQ(lines(r.err).size(), 1) << r.err.toStdString();
    }
}

namespace {

QString writeScript(const QTemporaryDir& dir, const char* name, const QByteArray& body) {
    const QString path = dir.filePath(QLatin1String(name));
    writeAll(path, "#!/bin/sh\n" + body);
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

} // namespace

// The hook gets the record as arguments and environment, never through a shell (an ID with
// shell syntax arrives as it is); a run that fails is told and fails the run.
TEST(Inspect, OnVerdictRunsTheProgramWithTheRecord) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString parts = writeParts(dir), seen = dir.filePath(QStringLiteral("seen.txt"));
    const QString hook = writeScript(
        dir, "hook.sh",
        QStringLiteral("printf '%s|%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" \"$KM305_PART_DISPLAY\" >> '%1'\n"
                       "[ \"$1\" = FAIL ] && exit 3\nexit 0\n")
            .arg(seen)
            .toUtf8());
    const Outcome r = runKm305({QStringLiteral("inspect"), QStringLiteral("--simulate=cp2110:parts=") + parts,
                                QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--nominal"),
                                QStringLiteral("100m"), QStringLiteral("--tolerance"), QStringLiteral("1%"),
                                QStringLiteral("--part-id"), QStringLiteral("$(touch x);{n}"),
                                QStringLiteral("--on-verdict"), hook});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_EQ(lines(r.out).size(), 2);
    const QList<QByteArray> calls = lines(readAll(seen));
    ASSERT_EQ(calls.size(), 2) << readAll(seen).toStdString();
    EXPECT_TRUE(calls[0].startsWith("PASS|$(touch x);1|0.100")) << calls[0].toStdString();
    EXPECT_TRUE(calls[0].endsWith("|100.20")) << calls[0].toStdString();
    EXPECT_TRUE(calls[1].startsWith("FAIL|$(touch x);2|0.050")) << calls[1].toStdString();
    EXPECT_TRUE(r.err.contains("for part 2 ended with status 3")) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(QStringLiteral("x")));
}

// A hook that hangs holds no capture, and is stopped at the end within its time limit.
TEST(Inspect, OnVerdictNeverHoldsTheNextCapture) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString parts = writeParts(dir);
    const QString hook = writeScript(dir, "slow.sh", "exec sleep 60\n");
    QElapsedTimer took;
    took.start();
    const Outcome r =
        runKm305({QStringLiteral("inspect"), QStringLiteral("--simulate=cp2110:parts=") + parts,
                  QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--on-verdict"), hook});
    EXPECT_LT(took.elapsed(), 40000);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(lines(r.out).size(), 2) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains("was stopped")) << r.err.toStdString();
}
