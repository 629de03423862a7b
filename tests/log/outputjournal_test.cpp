// SPDX-License-Identifier: GPL-3.0-or-later
// A logger run's output file: what an existing file, a killed run's journal, a second run and
// a journal that goes away mid-run each do to the rows. Every case checks the files left in
// the folder byte for byte against what Save writes.
#include "csvexport.h"
#include "logfiles.h"
#include "outputjournal.h"
#include "tablerows.h"

#include "files.h"
#include "storagefaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using km::ExistingOutput;
using km::OutputJournal;
using km::TReadingTable;
using km::test::leftoversIn;
using km::test::readAll;
using km::test::writeAll;

namespace {

using Status = OutputJournal::Status;

void fill(TReadingTable& t, int rows, int first = 1) {
    km::test::fillTable(t, rows, [first](int i) {
        return km::test::TableRow{first + i, "2024-03-05 14:07:" + QByteArray::number(10 + i),
                                  QByteArray::number(first + i) + ".234", "mOhm", "20.1"};
    });
}

// What Save writes for a table, as bytes.
QByteArray saved(const TReadingTable& t, const QString& name) {
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (km::lowerExtension(name) == QLatin1String(".csv")) {
        EXPECT_TRUE(km::exportCsv(t, path));
    } else {
        EXPECT_TRUE(km::DBToFiles(t, path).ok);
    }
    return readAll(path);
}

// One run: prepare, open, log `rows` rows, finish. Returns the status of the first step that
// did not succeed (or of finish) and what it said.
struct RunResult {
    Status status = Status::Ok;
    QString said;
};
RunResult logRun(const QString& path, ExistingOutput existing, int rows) {
    OutputJournal j;
    RunResult r;
    if ((r.status = j.prepare(path, existing, {}, &r.said)) != Status::Ok) return r;
    if ((r.status = j.open(&r.said)) != Status::Ok) return r;
    TReadingTable t;
    fill(t, rows, 101);
    for (qsizetype row = 0; row < t.recordCount(); ++row)
        EXPECT_TRUE(j.append(t, row, &r.said)) << r.said.toStdString();
    r.status = j.finish(t, &r.said);
    return r;
}

const QByteArray kOldText =
    "NO\tTime\tMainValue\tMainUnit\tSubValue\r\n1\t2024-03-05 14:07:09\t0.5\tOhm\t1\r\n";

struct Case {
    const char* name;
    const char* file;
    QByteArray old; // the file before the run; empty: none
    ExistingOutput existing;
    int rows;
    Status status;
    const char* said; // a part of what the run says; empty: it says nothing
    enum Expect { Unchanged, RunRows, OldThenRunRows, Missing } expect;
};

class OutputRules : public testing::TestWithParam<Case> {};

TEST_P(OutputRules, KeepEveryRow) {
    const Case c = GetParam();
    QTemporaryDir dir;
    const QString file = dir.filePath(QString::fromLatin1(c.file));
    if (!c.old.isNull()) {
        ASSERT_TRUE(writeAll(file, c.old));
    }

    const RunResult r = logRun(file, c.existing, c.rows);
    EXPECT_EQ(r.status, c.status) << r.said.toStdString();
    if (c.said[0]) {
        EXPECT_TRUE(r.said.contains(QLatin1String(c.said))) << r.said.toStdString();
    } else {
        EXPECT_TRUE(r.said.isEmpty()) << r.said.toStdString();
    }
    EXPECT_FALSE(r.said.contains(u'\n'));

    TReadingTable run;
    fill(run, c.rows, 101);
    switch (c.expect) {
    case Case::Unchanged:
        EXPECT_EQ(readAll(file), c.old);
        break;
    case Case::Missing:
        EXPECT_FALSE(QFile::exists(file));
        break;
    case Case::RunRows:
        EXPECT_EQ(readAll(file), saved(run, QString::fromLatin1(c.file)));
        break;
    case Case::OldThenRunRows: {
        TReadingTable both;
        ASSERT_TRUE(km::AnyToCds(file, both).ok);
        EXPECT_EQ(readAll(file), saved(both, QString::fromLatin1(c.file)));
        ASSERT_EQ(both.recordCount(), c.rows + 1);
        EXPECT_EQ(both.text(0, TReadingTable::aMValue), QStringLiteral("0.5"));
        EXPECT_EQ(both.text(c.rows, TReadingTable::aMValue), QStringLiteral("%1.234").arg(100 + c.rows));
        break;
    }
    }
    // No journal, temporary or stray file stays behind.
    const QStringList expected =
        c.expect == Case::Missing ? QStringList{} : QStringList{QString::fromLatin1(c.file)};
    EXPECT_EQ(leftoversIn(dir.path(), expected), QStringList());
}

const Case kCases[] = {
    {"NewFile", "run.txt", {}, ExistingOutput::Refuse, 3, Status::Ok, "", Case::RunRows},
    {"NewCsv", "run.csv", {}, ExistingOutput::Refuse, 3, Status::Ok, "", Case::RunRows},
    {"NewXml", "run.xml", {}, ExistingOutput::Refuse, 3, Status::Ok, "", Case::RunRows},
    {"NewFileNoRow",
     "run.txt",
     {},
     ExistingOutput::Refuse,
     0,
     Status::Ok,
     "nothing was written",
     Case::Missing},
    {"NewXmlNoRow",
     "run.xml",
     {},
     ExistingOutput::Refuse,
     0,
     Status::Ok,
     "nothing was written",
     Case::Missing},
    {"ExistingRefused", "run.txt", kOldText, ExistingOutput::Refuse, 3, Status::Refused, "--append",
     Case::Unchanged},
    {"ExistingOverwritten", "run.txt", kOldText, ExistingOutput::Overwrite, 3, Status::Ok, "", Case::RunRows},
    {"ExistingXmlOverwritten", "run.xml", "anything", ExistingOutput::Overwrite, 2, Status::Ok, "",
     Case::RunRows},
    {"OverwriteWithNoRowKeepsIt", "run.txt", kOldText, ExistingOutput::Overwrite, 0, Status::Ok,
     "left as it was", Case::Unchanged},
    {"AppendWithNoRowKeepsIt", "run.txt", kOldText, ExistingOutput::Append, 0, Status::Ok, "left as it was",
     Case::Unchanged},
    {"Appended", "run.txt", kOldText, ExistingOutput::Append, 3, Status::Ok, "", Case::OldThenRunRows},
    {"AppendedToNothing", "run.txt", {}, ExistingOutput::Append, 2, Status::Ok, "", Case::RunRows},
    {"AppendToUnreadableRefused", "run.txt", "no\ttable\r\nat all\r\n", ExistingOutput::Append, 2,
     Status::Refused, "cannot be read", Case::Unchanged},
    {"EmptyFileIsNoLog", "run.txt", QByteArray(""), ExistingOutput::Refuse, 2, Status::Ok, "", Case::RunRows},
    {"AppendToEmptyFileIsNoLog", "run.txt", QByteArray(""), ExistingOutput::Append, 2, Status::Ok, "",
     Case::RunRows},
    {"AppendToEmptyCsvIsNoLog", "run.csv", QByteArray(""), ExistingOutput::Append, 2, Status::Ok, "",
     Case::RunRows},
    {"AppendToACutLastRowRefused", "run.txt", kOldText + "2\t2024-03-05 14:07:10\t0.", ExistingOutput::Append,
     2, Status::Refused, "was cut short", Case::Unchanged},
    {"AppendAfterAnEndOfFileMarkRefused", "run.txt", kOldText + "\x1A\r\n", ExistingOutput::Append, 2,
     Status::Refused, "end-of-file mark", Case::Unchanged},
    {"AppendToAPacketItCannotHoldAgainRefused", "run.xml",
     "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
     "<FIELD attrname=\"aNO\" fieldtype=\"i4\"/><FIELD attrname=\"aTime\" fieldtype=\"string\"/></FIELDS>"
     "<PARAMS/></METADATA><ROWDATA><ROW aNO=\"1\" aTime=\"&#937;\"/></ROWDATA></DATAPACKET>",
     ExistingOutput::Append, 2, Status::Refused, "no Windows-1252 form", Case::Unchanged},
    {"AppendToACsvWithoutAColumnRefused", "run.csv", "NO,Time,MainValue,MainUnit\r\n1,t,0.5,Ohm\r\n",
     ExistingOutput::Append, 2, Status::Refused, "no SubValue column", Case::Unchanged},
};

INSTANTIATE_TEST_SUITE_P(Table, OutputRules, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// A killed run's journal holds the only copy of its rows: no later run writes over it, with or
// without --overwrite, and the command the refusal names gets them back.
TEST(OutputJournal, AKilledRunsJournalIsNeverWrittenOver) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("run.xml"));
    const QString journal = file + QStringLiteral(".journal.txt");
    ASSERT_TRUE(writeAll(journal, kOldText));
    for (ExistingOutput e : {ExistingOutput::Refuse, ExistingOutput::Overwrite, ExistingOutput::Append}) {
        const RunResult r = logRun(file, e, 2);
        EXPECT_EQ(r.status, Status::Refused);
        EXPECT_TRUE(r.said.contains(QStringLiteral("km305 convert %1 NEWFILE").arg(journal)))
            << r.said.toStdString();
    }
    EXPECT_EQ(readAll(journal), kOldText);
    EXPECT_FALSE(QFile::exists(file));
}

// One run per file: while a run holds its journal, a second one on the same name is refused
// whatever it was told, and the first run's rows all reach the file.
TEST(OutputJournal, ASecondRunOnTheSameFileIsRefused) {
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing file" : "new file");
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("run.txt"));
        if (existing) {
            ASSERT_TRUE(writeAll(file, kOldText));
        }
        OutputJournal first;
        QString said;
        ASSERT_EQ(first.prepare(file, ExistingOutput::Overwrite, {}, &said), Status::Ok)
            << said.toStdString();
        ASSERT_EQ(first.open(&said), Status::Ok) << said.toStdString();
        TReadingTable t;
        fill(t, 2);
        ASSERT_TRUE(first.append(t, 0, &said));
        for (ExistingOutput e : {ExistingOutput::Refuse, ExistingOutput::Overwrite, ExistingOutput::Append}) {
            const RunResult second = logRun(file, e, 1);
            EXPECT_EQ(second.status, Status::Refused);
            EXPECT_TRUE(second.said.contains(QLatin1String("being written by another km305 run")))
                << second.said.toStdString();
        }
        ASSERT_TRUE(first.append(t, 1, &said));
        EXPECT_EQ(first.finish(t, &said), Status::Ok) << said.toStdString();
        EXPECT_EQ(readAll(file), saved(t, QStringLiteral("run.txt")));
        EXPECT_EQ(leftoversIn(dir.path(), {QStringLiteral("run.txt")}), QStringList());
    }
}

// The journal removed or replaced mid-run: the rows are all in memory, so they still reach a
// file; when the file was its own journal, a new one beside it, named, and never over the
// file that took its place.
TEST(OutputJournal, AJournalThatGoesKeepsItsRows) {
    struct Way {
        const char* name;
        bool existing; // the journal is beside the file (true) or the file itself
        bool replace;  // someone else's file takes the journal's name; else it is removed
    };
    for (const Way& w :
         {Way{"own file removed", false, false}, Way{"own file replaced", false, true},
          Way{"beside journal removed", true, false}, Way{"beside journal replaced", true, true}}) {
        SCOPED_TRACE(w.name);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("run.txt"));
        if (w.existing) {
            ASSERT_TRUE(writeAll(file, kOldText));
        }
        OutputJournal j;
        QString said;
        ASSERT_EQ(j.prepare(file, ExistingOutput::Overwrite, {}, &said), Status::Ok);
        ASSERT_EQ(j.open(&said), Status::Ok);
        TReadingTable t;
        fill(t, 3);
        ASSERT_TRUE(j.append(t, 0, &said));
        if (w.replace) {
            const QString other = dir.filePath(QStringLiteral("other"));
            ASSERT_TRUE(writeAll(other, "someone else's\r\n"));
            ASSERT_EQ(
                ::rename(QFile::encodeName(other).constData(), QFile::encodeName(j.journal()).constData()),
                0);
        } else {
            ASSERT_TRUE(QFile::remove(j.journal()));
        }
        EXPECT_FALSE(j.append(t, 1, &said));
        const Status st = j.finish(t, &said);
        const QByteArray all = saved(t, QStringLiteral("run.txt"));
        if (w.existing) {
            EXPECT_EQ(st, Status::Ok) << said.toStdString();
            EXPECT_EQ(readAll(file), all);
            EXPECT_TRUE(said.contains(QLatin1String("every row logged (3) is saved in")))
                << said.toStdString();
            if (w.replace) {
                EXPECT_EQ(readAll(j.journal()), QByteArray("someone else's\r\n"));
            }
        } else {
            const QString beside = dir.filePath(QStringLiteral("run.recovered.txt"));
            EXPECT_EQ(st, Status::Failed);
            EXPECT_EQ(readAll(beside), all);
            EXPECT_TRUE(said.contains(QStringLiteral("the 3 rows of this run are saved in %1").arg(beside)))
                << said.toStdString();
            if (w.replace)
                EXPECT_EQ(readAll(file), QByteArray("someone else's\r\n"));
            else
                EXPECT_FALSE(QFile::exists(file));
        }
    }
}

// A run without a window keeps only its latest rows in its table (the station empties it every
// so many rows): the end save of a text log or CSV reads the rest back from the journal. The file
// it ends with is the one a run holding every row in memory ends with, for each way of meeting an
// existing file; a CSV value with a comma, quotes and a line break crosses the journal whole.
// With the journal removed mid-run, the rows it took and the one it refused are still saved.
// A packet is written from its text journal a part at a time too; a workbook, whose statistics
// sheet is made from the whole table, asks for every row.
TEST(OutputJournal, TheEndSaveTakesTheRowsFromTheJournal) {
    // More rows than the end save reads back at a time, so a packet is written in several parts.
    constexpr int kRows = 5000, kKept = 1000;
    TReadingTable all;
    fill(all, kRows);
    for (qsizetype r = 0; r < all.recordCount(); r += 7) {
        TReadingTable one;
        one.appendRow(all.number(r), {all.textBytes(r, TReadingTable::aTime), "1.5", "Ohm", "a,\"b\"\nc"});
        // Rows are replaced by building the table again: the same rows with this one changed.
        TReadingTable rebuilt;
        for (qsizetype k = 0; k < all.recordCount(); ++k) {
            const TReadingTable& from = k == r ? one : all;
            const qsizetype at = k == r ? 0 : k;
            rebuilt.appendRow(from.number(at), from.rowTexts(at));
        }
        all.clear();
        all.takeRows(rebuilt);
    }
    // A meter's displays hold no line break or tab: what a packet's text journal carries exactly.
    TReadingTable displays;
    fill(displays, kRows);
    const struct {
        const char* file;
        QByteArray old;
        ExistingOutput existing;
        int removedAt;    // the journal is removed before this row is appended (-1: never)
        const char* into; // where the rows are then (the file itself was the journal)
    } cases[] = {{"run.txt", {}, ExistingOutput::Refuse, -1, "run.txt"},
                 {"run.csv", {}, ExistingOutput::Refuse, -1, "run.csv"},
                 {"run.txt", kOldText, ExistingOutput::Overwrite, -1, "run.txt"},
                 {"run.txt", kOldText, ExistingOutput::Append, -1, "run.txt"},
                 {"run.csv", "Operator,NO,Time,MainValue,MainUnit,SubValue\r\nana,1,t,0.5,Ohm,1\r\n",
                  ExistingOutput::Append, -1, "run.csv"},
                 {"run.txt", kOldText, ExistingOutput::Overwrite, 1500, "run.txt"},
                 {"run.csv", {}, ExistingOutput::Refuse, 1500, "run.recovered.csv"},
                 {"run.xml", {}, ExistingOutput::Refuse, -1, "run.xml"},
                 {"run.xml", {}, ExistingOutput::Refuse, 1500, "run.xml"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(int(c.existing)) + " " +
                     std::to_string(c.removedAt));
        const TReadingTable& rows = QByteArray(c.file).endsWith(".xml") ? displays : all;
        // kept: rows the table keeps (0: every row, the run the other is measured against).
        auto run = [&](int kept, const QTemporaryDir& dir) {
            const QString file = dir.filePath(QString::fromLatin1(c.file));
            if (!c.old.isNull()) {
                EXPECT_TRUE(writeAll(file, c.old));
            }
            OutputJournal j;
            QString said;
            EXPECT_EQ(j.prepare(file, c.existing, {}, &said), Status::Ok) << said.toStdString();
            EXPECT_EQ(j.open(&said), Status::Ok) << said.toStdString();
            TReadingTable t;
            for (qsizetype r = 0; r < rows.recordCount(); ++r) {
                if (r == c.removedAt) {
                    EXPECT_TRUE(QFile::remove(j.journal()));
                }
                t.appendRow(rows.number(r), rows.rowTexts(r));
                const bool took = j.append(t, t.recordCount() - 1, &said);
                if (c.removedAt >= 0 && r >= c.removedAt) {
                    EXPECT_FALSE(took);
                    break; // the station ends the meter's stream
                }
                EXPECT_TRUE(took) << said.toStdString();
                if (kept > 0 && t.recordCount() >= kept) t.clear();
            }
            const Status st = j.finish(t, &said);
            EXPECT_EQ(st, QLatin1String(c.into) == QLatin1String(c.file) ? Status::Ok : Status::Failed)
                << said.toStdString();
            return readAll(dir.filePath(QString::fromLatin1(c.into)));
        };
        QTemporaryDir windowed, whole;
        const QByteArray got = run(kKept, windowed);
        EXPECT_EQ(got, run(0, whole));
        if (c.removedAt >= 0) {
            // Every row the journal took and the one it refused, as Save writes them.
            TReadingTable logged;
            for (qsizetype r = 0; r <= c.removedAt; ++r)
                logged.appendRow(rows.number(r), rows.rowTexts(r));
            EXPECT_EQ(got, saved(logged, QString::fromLatin1(c.file)));
        }
        // A packet is one line: its rows are its ROW elements (ROWDATA holds them).
        const qsizetype rowsGot =
            QByteArray(c.file).endsWith(".xml") ? got.count("<ROW") - 1 : got.count('\n');
        EXPECT_GE(rowsGot, c.removedAt >= 0 ? c.removedAt + 1 : kRows);
        EXPECT_EQ(leftoversIn(windowed.path(), {QString::fromLatin1(c.into)}), QStringList());
    }
    for (const char* name : {"run.xml", "run.xlsx", "run.txt", "run.csv"}) {
        QTemporaryDir dir;
        OutputJournal j;
        QString said;
        ASSERT_EQ(j.prepare(dir.filePath(QLatin1String(name)), ExistingOutput::Refuse, {}, &said),
                  Status::Ok);
        // A packet streams from the journal; a workbook's statistics need the whole table.
        EXPECT_EQ(j.needsEveryRow(), QByteArray(name).endsWith(".xlsx")) << name;
    }
}

// A later file of a rotating run is handed the meter's table, which still holds rows of the file
// before: it takes only the rows offered to it, also when its journal took none of them.
TEST(OutputJournal, ALaterFileTakesOnlyTheRowsOfferedToIt) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("run-2.txt"));
    TReadingTable t;
    fill(t, 5); // 1..3 went to the file before
    OutputJournal j;
    QString said;
    ASSERT_EQ(j.prepare(file, ExistingOutput::Refuse, {}, &said), Status::Ok);
    ASSERT_EQ(j.open(&said), Status::Ok);
    ASSERT_TRUE(QFile::remove(j.journal()));
    EXPECT_FALSE(j.append(t, 3, &said));
    EXPECT_EQ(j.finish(t, &said), Status::Failed);
    const QString beside = dir.filePath(QStringLiteral("run-2.recovered.txt"));
    EXPECT_TRUE(said.contains(QStringLiteral("the 2 rows of this run are saved in %1").arg(beside)))
        << said.toStdString();
    TReadingTable own;
    for (qsizetype r = 3; r < 5; ++r)
        own.appendRow(t.number(r), t.rowTexts(r));
    EXPECT_EQ(readAll(beside), saved(own, QStringLiteral("run-2.txt")));
}

// A name that exists and is no regular file is refused as it is, before anything is made:
// no "pipe.xls" beside a FIFO named pipe.
TEST(OutputJournal, ANameThatIsNoFileIsRefusedAsItIs) {
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString& name : {fifo, folder}) {
        const RunResult r = logRun(name, ExistingOutput::Overwrite, 1);
        EXPECT_EQ(r.status, Status::Refused);
        EXPECT_TRUE(r.said.contains(QLatin1String("not a regular file"))) << r.said.toStdString();
    }
    EXPECT_EQ(leftoversIn(dir.path(), {QStringLiteral("pipe"), QStringLiteral("folder")}), QStringList());
}

// Pages of path's data not yet on the disk, as the kernel counts them (cachestat); -1 where the
// kernel cannot tell.
#if defined(__linux__) && !defined(__NR_cachestat)
#define __NR_cachestat 451 // one number on every architecture; older headers lack the name
#endif
long long unsyncedPages(const QString& path) {
#ifdef __NR_cachestat
    struct Range {
        quint64 off, len;
    } range{0, 0};
    struct Stat {
        quint64 cache, dirty, writeback, evicted, recentlyEvicted;
    } st{};
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const long rc = ::syscall(__NR_cachestat, fd, &range, &st, 0);
    ::close(fd);
    return rc == 0 ? (long long)(st.dirty + st.writeback) : -1;
#else
    (void)path;
    return -1;
#endif
}

// Rows faster than the sync interval: the burst's last rows reach the disk by themselves
// within the interval, with no later row or close to carry them.
TEST(RowJournal, ABurstOfRowsIsSyncedWithinTheInterval) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("burst.txt"));
    km::TRowJournal j;
    km::JournalOpenOptions options;
    options.createNew = true;
    options.syncEveryMs = 500;
    QString said;
    ASSERT_TRUE(j.open(file, TReadingTable::columnTitles(), options, &said)) << said.toStdString();
    TReadingTable t;
    fill(t, 5);
    QElapsedTimer since;
    since.start();
    for (qsizetype row = 0; row < t.recordCount(); ++row)
        ASSERT_TRUE(j.append(t, row, &said)) << said.toStdString();
    const long long waiting = unsyncedPages(file);
    if (waiting < 0) GTEST_SKIP() << "the kernel does not count a file's unsynced pages";
    // Written but not yet synced: the rows after the first came within the interval.
    ASSERT_GT(waiting, 0);
    // The kernel's own writeback waits far longer (30 s by default) than this.
    EXPECT_TRUE(QTest::qWaitFor([&] { return unsyncedPages(file) == 0; }, 3000))
        << "rows still unsynced after " << since.elapsed() << " ms";
    EXPECT_TRUE(j.close());
    EXPECT_EQ(readAll(file), saved(t, QStringLiteral("burst.txt")));
}

// --append keeps every byte of the old file: its rows, its encoding, its own columns; the run's
// rows follow in its layout.
TEST(OutputJournal, AppendKeepsEveryOldByte) {
    struct AppendCase {
        const char* name;
        const char* file;
        QByteArray old;
        // The run's row as the file takes it, from the export's line (no line end).
        std::function<QByteArray(const QByteArray&)> row;
        QByteArray between = {}; // what the old file's last line lacked
    };
    const auto same = [](const QByteArray& line) { return line; };
    const AppendCase cases[] = {
        {"csv with a Device and a column of the user's", "run.csv",
         "NO,Time,MainValue,MainUnit,SubValue,ValueOhm,Device,Operator\r\n"
         "1,2024-03-05T14:07:09,0.5,Ohm,1,0.5,/dev/hidraw7,Ann\r\n",
         [](const QByteArray& line) { return line + ",,"; }},
        {"csv with its columns in another order", "run.csv",
         "Operator,SubValue,MainUnit,MainValue,Time,NO\r\nAnn,1,Ohm,0.5,2024-03-05T14:07:09,1\r\n",
         [](const QByteArray& line) {
             const QList<QByteArray> f = line.split(',');
             return "," + f[4] + ',' + f[3] + ',' + f[2] + ',' + f[1] + ',' + f[0];
         }},
        {"csv with characters beyond Windows-1252", "run.csv",
         "\xEF\xBB\xBFNO,Time,MainValue,MainUnit,SubValue,ValueOhm\r\n1,\xE2\x84\xA6 "
         "\xF0\x9F\x98\x80,0.5,Ohm,1,0.5\r\n",
         same},
        {"text with characters beyond Windows-1252", "run.txt",
         "\xEF\xBB\xBFNO\tTime\tMainValue\tMainUnit\tSubValue\r\n1\t\xE2\x84\xA6\t0.5\tOhm\t1\r\n", same},
        {"text whose last row has no line end", "run.txt",
         "NO\tTime\tMainValue\tMainUnit\tSubValue\r\n1\t2024-03-05 14:07:09\t0.5\tOhm\t1", same, "\r\n"},
    };
    for (const AppendCase& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString file = dir.filePath(QString::fromLatin1(c.file));
        ASSERT_TRUE(writeAll(file, c.old));
        const RunResult r = logRun(file, ExistingOutput::Append, 2);
        EXPECT_EQ(r.status, Status::Ok) << r.said.toStdString();
        TReadingTable run;
        fill(run, 2, 101);
        QByteArray expected = c.old + c.between;
        // The run's rows as a new file of that format holds them, less its header.
        QList<QByteArray> rows = saved(run, QString::fromLatin1(c.file)).split('\n');
        rows.removeFirst();
        rows.removeLast();
        for (const QByteArray& row : rows)
            expected += c.row(row.chopped(1)) + "\r\n";
        EXPECT_EQ(readAll(file).toStdString(), expected.toStdString());
        EXPECT_EQ(leftoversIn(dir.path(), {QString::fromLatin1(c.file)}), QStringList());
    }
}

// One file, one run, whatever name reaches it: a second run through a symbolic link or a hard
// link is refused, naming the file as the first run has it, and the first run's rows all arrive.
TEST(OutputJournal, ASecondRunThroughAnotherNameIsRefused) {
    for (const bool hard : {false, true}) {
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(hard ? "hard link" : "symbolic link") + (existing ? ", existing" : ""));
            QTemporaryDir dir;
            const QString file = dir.filePath(QStringLiteral("run.txt"));
            const QString other = dir.filePath(QStringLiteral("other.txt"));
            if (existing) {
                ASSERT_TRUE(writeAll(file, kOldText));
            }
            OutputJournal first;
            QString said;
            ASSERT_EQ(first.prepare(file, ExistingOutput::Overwrite, {}, &said), Status::Ok)
                << said.toStdString();
            ASSERT_EQ(first.open(&said), Status::Ok) << said.toStdString();
            TReadingTable t;
            fill(t, 2);
            ASSERT_TRUE(first.append(t, 0, &said));
            const QByteArray from = QFile::encodeName(hard ? file : QStringLiteral("run.txt"));
            ASSERT_EQ(hard ? ::link(from.constData(), QFile::encodeName(other).constData())
                           : ::symlink(from.constData(), QFile::encodeName(other).constData()),
                      0);
            for (ExistingOutput e : {ExistingOutput::Overwrite, ExistingOutput::Append}) {
                const RunResult second = logRun(other, e, 1);
                EXPECT_EQ(second.status, Status::Refused);
                EXPECT_TRUE(
                    second.said.startsWith(other + QStringLiteral(" is being written by another km305 run")))
                    << second.said.toStdString();
                EXPECT_TRUE(second.said.contains(file)) << second.said.toStdString();
            }
            ASSERT_TRUE(first.append(t, 1, &said));
            EXPECT_EQ(first.finish(t, &said), Status::Ok) << said.toStdString();
            EXPECT_EQ(readAll(file), saved(t, QStringLiteral("run.txt")));
            EXPECT_EQ(leftoversIn(dir.path(), {QStringLiteral("run.txt"), QStringLiteral("other.txt")}),
                      QStringList());
        }
    }
}

// Found before the run, not at its end: a file nobody may write (root too leaves a 0444 file
// alone), and a link to a file still to be made is followed, as a save follows it.
TEST(OutputJournal, WhatTheEndCannotDoIsFoundFirst) {
    QTemporaryDir dir;
    const QString locked = dir.filePath(QStringLiteral("locked.txt"));
    ASSERT_TRUE(writeAll(locked, kOldText));
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0444), 0);
    for (ExistingOutput e : {ExistingOutput::Overwrite, ExistingOutput::Append}) {
        OutputJournal j;
        QString said;
        EXPECT_EQ(j.prepare(locked, e, {}, &said), Status::Refused);
        EXPECT_TRUE(said.contains(QLatin1String("no permission"))) << said.toStdString();
    }
    const QString empty = dir.filePath(QStringLiteral("empty.txt"));
    ASSERT_TRUE(writeAll(empty, ""));
    ASSERT_EQ(::chmod(QFile::encodeName(empty).constData(), 0444), 0);
    {
        OutputJournal j;
        QString said;
        EXPECT_EQ(j.prepare(empty, ExistingOutput::Refuse, {}, &said), Status::Refused);
        EXPECT_TRUE(said.contains(QLatin1String("no permission"))) << said.toStdString();
    }

    const QString link = dir.filePath(QStringLiteral("link.txt"));
    const QString real = dir.filePath(QStringLiteral("real.txt"));
    ASSERT_EQ(::symlink("real.txt", QFile::encodeName(link).constData()), 0);
    const RunResult r = logRun(link, ExistingOutput::Refuse, 2);
    EXPECT_EQ(r.status, Status::Ok) << r.said.toStdString();
    TReadingTable run;
    fill(run, 2, 101);
    EXPECT_EQ(readAll(real), saved(run, QStringLiteral("real.txt")));
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), real);
}

// The window's Autosave opens its file as a journal of its own (TRowJournal, emptied once
// held): on a file a logger run will replace, by any name, it is refused and empties nothing.
TEST(OutputJournal, AutosaveOnAFileARunHoldsIsRefused) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("run.txt"));
    const QString link = dir.filePath(QStringLiteral("link.txt"));
    ASSERT_TRUE(writeAll(file, kOldText));
    ASSERT_EQ(::symlink("run.txt", QFile::encodeName(link).constData()), 0);
    OutputJournal run;
    QString said;
    ASSERT_EQ(run.prepare(file, ExistingOutput::Append, {}, &said), Status::Ok) << said.toStdString();
    ASSERT_EQ(run.open(&said), Status::Ok) << said.toStdString();
    for (const QString& name : {file, link}) {
        km::TRowJournal autosave;
        EXPECT_FALSE(autosave.open(name, TReadingTable::columnTitles(), &said));
        EXPECT_EQ(autosave.lastFailure(), km::TRowJournal::Failure::Locked);
        EXPECT_TRUE(said.contains(QLatin1String("is being written by another km305 run")))
            << said.toStdString();
    }
    EXPECT_EQ(readAll(file), kOldText);
    TReadingTable t;
    fill(t, 1, 101);
    ASSERT_TRUE(run.append(t, 0, &said));
    EXPECT_EQ(run.finish(t, &said), Status::Ok) << said.toStdString();
    EXPECT_TRUE(readAll(file).startsWith(kOldText));
}

// A save's temporary that nobody holds was left by a save that never ended: the run names it
// with the command that removes it. One a save is writing now is left unsaid.
TEST(OutputJournal, ALeftoverTemporaryIsNamedWithItsRemoval) {
    QTemporaryDir dir;
    const QString dead = dir.filePath(QStringLiteral(".km305-00000000000000aa.tmp"));
    const QString live = dir.filePath(QStringLiteral(".km305-00000000000000bb.tmp"));
    ASSERT_TRUE(writeAll(dead, "half a save"));
    ASSERT_TRUE(writeAll(live, "a save under way"));
    const int held = ::open(QFile::encodeName(live).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    OutputJournal j;
    QString said;
    ASSERT_EQ(j.prepare(dir.filePath(QStringLiteral("run.txt")), ExistingOutput::Refuse, {}, &said),
              Status::Ok)
        << said.toStdString();
    EXPECT_EQ(j.notes(), QStringList{QStringLiteral("%1 was left by a save that never ended; remove it with: "
                                                    "rm -- '%1'")
                                         .arg(dead)});
    ::close(held);
}

// Another program adding a row to the file while --append's final save is under way (its old
// bytes copied, the run's rows written, the copy being synced): the change is noticed before
// the rename and the save done again, so that row is in the file too, before the run's.
TEST(OutputJournal, ARowAddedDuringTheFinalSaveIsKept) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("run.txt"));
    QByteArray old = "NO\tTime\tMainValue\tMainUnit\tSubValue\r\n";
    // Large enough that syncing the copy leaves the other writer time to act.
    for (int i = 1; i <= 200000; ++i)
        old += QByteArray::number(i) + "\t2024-03-05 14:07:09\t0.5\tOhm\t1\r\n";
    ASSERT_TRUE(writeAll(file, old));
    const QByteArray theirs = "999999\t2024-03-05 15:00:00\t0.7\tOhm\t1\r\n";

    OutputJournal j;
    QString said;
    ASSERT_EQ(j.prepare(file, ExistingOutput::Append, {}, &said), Status::Ok) << said.toStdString();
    ASSERT_EQ(j.open(&said), Status::Ok) << said.toStdString();
    TReadingTable t;
    fill(t, 2, 101);
    for (qsizetype row = 0; row < t.recordCount(); ++row)
        ASSERT_TRUE(j.append(t, row, &said));

    // The other writer: once a save temporary holds more than the old bytes (the run's rows
    // are in it), it appends its row to the file, once.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, QFile::encodeName(dir.path()).constData(), IN_MODIFY), 0);
    std::atomic<bool> done{false};
    std::atomic<bool> wrote{false};
    std::thread writer([&] {
        alignas(inotify_event) char buf[4096];
        pollfd p{watch, POLLIN, 0};
        while (!done && ::poll(&p, 1, 50) >= 0) {
            if (!(p.revents & POLLIN)) continue;
            const ssize_t n = ::read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                if (wrote || !e->len || !QByteArray(e->name).startsWith(".km305-")) continue;
                if (QFileInfo(dir.filePath(QString::fromLocal8Bit(e->name))).size() <= old.size()) continue;
                QFile f(file);
                if (f.open(QIODevice::WriteOnly | QIODevice::Append) && f.write(theirs) == theirs.size())
                    wrote = true;
            }
        }
    });
    const Status st = j.finish(t, &said);
    done = true;
    writer.join();
    ::close(watch);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(st, Status::Ok) << said.toStdString();
    QList<QByteArray> rows = saved(t, QStringLiteral("run.txt")).split('\n');
    rows.removeFirst();
    EXPECT_EQ(readAll(file), old + theirs + rows.join('\n'));
}

} // namespace

// Two Autosaves (or a run and an Autosave) on one file: the journal's lock is exclusive, so the
// second is refused before it empties anything, and the first keeps writing whole rows.
TEST(OutputJournal, ASecondJournalOnAHeldFileIsRefusedAndCutsNothing) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("autosave.txt"));
    TReadingTable t;
    fill(t, 3, 101);
    QString said;
    km::TRowJournal first;
    ASSERT_TRUE(first.open(file, TReadingTable::columnTitles(), &said)) << said.toStdString();
    ASSERT_TRUE(first.append(t, 0, &said)) << said.toStdString();
    ASSERT_TRUE(first.append(t, 1, &said)) << said.toStdString();
    const QByteArray before = readAll(file);
    ASSERT_FALSE(before.isEmpty());
    EXPECT_TRUE(km::TRowJournal::lockedElsewhere(file));
    for (const bool createNew : {false, true}) {
        km::TRowJournal second;
        km::JournalOpenOptions options;
        options.createNew = createNew;
        EXPECT_FALSE(second.open(file, TReadingTable::columnTitles(), options, &said));
        EXPECT_FALSE(second.isOpen());
        EXPECT_EQ(readAll(file), before) << "createNew " << createNew;
    }
    km::TRowJournal second;
    EXPECT_FALSE(second.open(file, TReadingTable::columnTitles(), &said));
    EXPECT_EQ(second.lastFailure(), km::TRowJournal::Failure::Locked);
    EXPECT_TRUE(said.contains(QLatin1String("is being written by another km305 run"))) << said.toStdString();
    ASSERT_TRUE(first.append(t, 2, &said)) << said.toStdString();
    ASSERT_TRUE(first.close());
    EXPECT_EQ(readAll(file), saved(t, QStringLiteral("autosave.txt")));
}
