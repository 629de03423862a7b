// SPDX-License-Identifier: GPL-3.0-or-later
// Every save path of the log layer against storage faults, permissions and interruptions:
// each row asserts the reported result (or the signal that ended the process), the old file
// byte for byte (or, for a journal, only whole rows) and no temporary file left behind, for
// a one-row table and for a large one.
#include "csvexport.h"
#include "logfiles.h"
#include "rowjournal.h"
#include "signalguard.h"
#include "tablerows.h"

#include "storagefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <vector>

using km::TReadingTable;
using namespace km::test;

namespace {

const QByteArray kOld = "old contents, kept\r\n";

// Enough rows that an interrupted save has written several chunks (text and XML write 1 MiB
// at a time) before its progress sends the signal.
constexpr int kInterruptedRows = 50000;

void fill(TReadingTable& t, int rows) {
    km::test::fillTable(t, rows, [](int i) {
        return km::test::TableRow{i + 1, "2024-03-05 14:07:09", QByteArray::number(100 + i % 900) + ".25",
                                  "mOhm", "20.1"};
    });
}

enum class Path { Text, Xml, Csv, TextJournal, CsvJournal };

const char* pathName(Path p) {
    switch (p) {
    case Path::Text:
        return "SaveText";
    case Path::Xml:
        return "SaveXml";
    case Path::Csv:
        return "ExportCsv";
    case Path::TextJournal:
        return "TextJournal";
    case Path::CsvJournal:
        return "CsvJournal";
    }
    return "?";
}

bool isJournal(Path p) {
    return p == Path::TextJournal || p == Path::CsvJournal;
}

QString fileNameFor(Path p) {
    switch (p) {
    case Path::Text:
        return QStringLiteral("log.txt");
    case Path::Xml:
        return QStringLiteral("log.xml");
    case Path::Csv:
        return QStringLiteral("log.csv");
    case Path::TextJournal:
        return QStringLiteral("journal.txt");
    case Path::CsvJournal:
        return QStringLiteral("journal.csv");
    }
    return {};
}

// fault: an interruption row's signal is sent from the save's progress, mid-save.
SaveFn saverFor(Path p, const TReadingTable& t, Fault fault = Fault::FileSize) {
    auto progress = [fault](const QString& target) -> km::FileProgress {
        if (faultSignal(fault) == 0) return {};
        return [fault, target](qint64, qint64) {
            interruptOnceUnderWay(fault, target);
            return true;
        };
    };
    switch (p) {
    case Path::Text:
    case Path::Xml:
        return [&t, progress](const QString& target, QString* reason) {
            const km::FileResult r =
                km::DBToFiles(t, target, TReadingTable::columnTitles(), progress(target));
            *reason = r.reason;
            return r.ok;
        };
    case Path::Csv:
        return [&t, progress](const QString& target, QString* reason) {
            return km::exportCsv(t, target, {}, reason, progress(target));
        };
    case Path::TextJournal:
    case Path::CsvJournal:
        return [&t](const QString& target, QString* reason) {
            km::TRowJournal j;
            if (!j.open(target, TReadingTable::columnTitles(), reason)) return false;
            for (qsizetype row = 0; row < t.recordCount(); ++row)
                if (!j.append(t, row, reason)) return false;
            if (!j.close()) {
                *reason = QStringLiteral("close failed");
                return false;
            }
            return true;
        };
    }
    return {};
}

struct Row {
    Path path;
    Fault fault;
    bool large;
};

std::string rowName(const testing::TestParamInfo<Row>& info) {
    return std::string(pathName(info.param.path)) + "_" + faultName(info.param.fault) +
           (info.param.large ? "_Large" : "_OneRow");
}

class StorageFaults : public testing::TestWithParam<Row> {};

void expectOneLineReason(const Seen& seen) {
    EXPECT_FALSE(seen.reportedOk);
    EXPECT_FALSE(seen.reason.isEmpty());
    EXPECT_FALSE(seen.reason.contains(u'\n')) << seen.reason.toStdString();
    EXPECT_FALSE(seen.reason.contains(QLatin1String("Unknown error"))) << seen.reason.toStdString();
}

TEST_P(StorageFaults, SaveReportsAndKeepsTheOldFile) {
    const Row row = GetParam();
    TReadingTable table;
    fill(table, !row.large ? 1 : faultSignal(row.fault) != 0 ? kInterruptedRows : 5000);
    const QString name = fileNameFor(row.path);

    // What the save writes when nothing goes wrong.
    QTemporaryDir clean;
    QString why;
    ASSERT_TRUE(saverFor(row.path, table)(clean.filePath(name), &why)) << why.toStdString();
    const QByteArray reference = readAll(clean.filePath(name));
    ASSERT_GT(reference.size(), kOld.size() + 8);

    QTemporaryDir dir;
    const Seen seen = runRow(dir.path(), row.fault, name, kOld, saverFor(row.path, table, row.fault));
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700); // so the folder can go
    if (!seen.skipped.isEmpty()) GTEST_SKIP() << seen.skipped.toStdString();

    EXPECT_TRUE(seen.leftovers.isEmpty()) << seen.leftovers.join(u' ').toStdString();
    switch (row.fault) {
    case Fault::FileSize:
    case Fault::FileSizeSignalDefault:
    case Fault::DiskFull:
    case Fault::NoPermission:
        if (isJournal(row.path) && row.fault == Fault::DiskFull && !row.large && seen.reportedOk) {
            // Truncating the old file gave back the block one row needs.
            EXPECT_TRUE(seen.target == reference);
            break;
        }
        expectOneLineReason(seen);
        if (isJournal(row.path) && row.fault != Fault::NoPermission) {
            // A journal starts its file afresh; what is in it is whole rows only.
            EXPECT_TRUE(reference.startsWith(seen.target)) << seen.target.toStdString();
            EXPECT_TRUE(seen.target.isEmpty() || seen.target.endsWith("\r\n")) << seen.target.toStdString();
        } else {
            EXPECT_EQ(seen.target, kOld);
        }
        EXPECT_EQ(seen.targetKind, QStringLiteral("file"));
        break;
    case Fault::ReadOnlyFolder:
        if (isJournal(row.path)) {
            // A journal writes into its file, which needs no new file in the folder.
            EXPECT_TRUE(seen.reportedOk) << seen.reason.toStdString();
            EXPECT_TRUE(seen.target == reference) << "the file does not hold what the save writes";
            break;
        }
        expectOneLineReason(seen);
        EXPECT_EQ(seen.reason.toStdString(),
                  QStringLiteral("%1 does not allow a new file beside %2: not saved")
                      .arg(QFileInfo(dir.path()).absoluteFilePath(), name)
                      .toStdString());
        EXPECT_EQ(seen.target, kOld);
        EXPECT_EQ(seen.mode, 0666u);
        break;
    case Fault::InterruptSigint:
    case Fault::InterruptSigterm:
    case Fault::InterruptSighup:
        EXPECT_EQ(seen.signal, faultSignal(row.fault)) << "the save was not interrupted as the row meant";
        EXPECT_EQ(seen.target, kOld);
        break;
    case Fault::InterruptHandled:
        // The program's own handler decides what SIGINT does; the save goes on.
        EXPECT_EQ(seen.signal, SIGINT) << "the signal was not sent mid-save";
        EXPECT_TRUE(seen.reportedOk) << seen.reason.toStdString();
        EXPECT_TRUE(seen.target == reference) << "the file does not hold what the save writes";
        break;
    case Fault::ReadOnlyFile:
    case Fault::ReadOnlyFileAsRoot:
    case Fault::OthersFile:
        expectOneLineReason(seen);
        EXPECT_TRUE(seen.reason.contains(QLatin1String("no permission"))) << seen.reason.toStdString();
        EXPECT_EQ(seen.target, kOld);
        EXPECT_EQ(seen.mode, row.fault == Fault::OthersFile ? 0644u : 0444u);
        if (row.fault == Fault::OthersFile) {
            EXPECT_EQ(seen.uid, kNobody);
        }
        break;
    case Fault::OthersFileAsRoot:
        EXPECT_TRUE(seen.reportedOk) << seen.reason.toStdString();
        EXPECT_TRUE(seen.target == reference) << "the file does not hold what the save writes";
        EXPECT_EQ(seen.uid, kNobody);
        EXPECT_EQ(seen.gid, kNogroup);
        EXPECT_EQ(seen.mode, 0640u);
        break;
    case Fault::LongName:
        EXPECT_TRUE(seen.reportedOk) << seen.reason.toStdString();
        EXPECT_EQ(seen.targetKind, QStringLiteral("file"));
        EXPECT_TRUE(seen.target == reference) << "the file does not hold what the save writes";
        break;
    case Fault::Fifo:
    case Fault::Directory:
        EXPECT_FALSE(seen.reportedOk);
        EXPECT_TRUE(seen.reason.contains(QLatin1String("not a regular file"))) << seen.reason.toStdString();
        EXPECT_EQ(seen.targetKind, row.fault == Fault::Fifo ? QStringLiteral("fifo") : QStringLiteral("dir"));
        break;
    case Fault::Symlink:
        EXPECT_TRUE(seen.reportedOk) << seen.reason.toStdString();
        EXPECT_EQ(seen.targetKind, QStringLiteral("link"));
        EXPECT_TRUE(seen.target == reference) << "the link's target does not hold what the save writes";
        break;
    }
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (Path p : {Path::Text, Path::Xml, Path::Csv, Path::TextJournal, Path::CsvJournal}) {
        // Past the write buffers and within them: the one-row file is written only at the end.
        for (bool large : {false, true}) {
            out.push_back({p, Fault::FileSize, large});
            out.push_back({p, Fault::DiskFull, large});
        }
        for (bool large : {false, true})
            out.push_back({p, Fault::FileSizeSignalDefault, large});
        for (Fault f : {Fault::NoPermission, Fault::ReadOnlyFolder, Fault::Fifo, Fault::Directory,
                        Fault::Symlink, Fault::ReadOnlyFile, Fault::ReadOnlyFileAsRoot, Fault::OthersFile,
                        Fault::OthersFileAsRoot, Fault::LongName})
            out.push_back({p, f, false});
        // A journal writes into its file, with no temporary: an interruption ends it with the
        // whole rows it wrote, which is what it is for.
        if (isJournal(p)) continue;
        for (Fault f : {Fault::InterruptSigint, Fault::InterruptSigterm, Fault::InterruptSighup,
                        Fault::InterruptHandled})
            out.push_back({p, f, true});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, StorageFaults, testing::ValuesIn(rows()), rowName);

using Handler = void (*)(int);

Handler handlerOf(int sig) {
    struct sigaction sa {};
    ::sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

// The guard changes only default dispositions, keeps them while any guard lives, and puts
// back only what it changed: a handler the program installed (as the logger does), before
// or during a save, stays.
TEST(SignalGuard, ChangesOnlyDefaultDispositionsAndPutsThemBack) {
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
    struct sigaction before[std::size(sigs)];
    for (std::size_t i = 0; i < std::size(sigs); ++i)
        ::sigaction(sigs[i], nullptr, &before[i]);
    std::signal(SIGINT, catchSignal);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
    {
        km::SignalGuard outer;
        EXPECT_EQ(handlerOf(SIGINT), catchSignal);
        EXPECT_NE(handlerOf(SIGTERM), SIG_DFL);
        EXPECT_EQ(handlerOf(SIGXFSZ), SIG_IGN);
        { km::SignalGuard inner; }
        EXPECT_NE(handlerOf(SIGTERM), SIG_DFL) << "put back while a guard still lives";
        EXPECT_EQ(handlerOf(SIGXFSZ), SIG_IGN) << "put back while a guard still lives";
        std::signal(SIGHUP, catchSignal);
    }
    EXPECT_EQ(handlerOf(SIGINT), catchSignal);
    EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
    EXPECT_EQ(handlerOf(SIGHUP), catchSignal);
    EXPECT_EQ(handlerOf(SIGXFSZ), SIG_DFL);
    for (std::size_t i = 0; i < std::size(sigs); ++i)
        ::sigaction(sigs[i], &before[i], nullptr);
}

// Saves in several threads at once, each holding a guard and a path: every slot comes back,
// and when the last guard goes the dispositions are as before.
TEST(SignalGuard, SavesInManyThreads) {
    const Handler before = handlerOf(SIGTERM);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100 * km::SignalGuard::kMaxPaths; ++i) {
                km::SignalGuard guard;
                if (!guard.removeOnSignal("/nonexistent/" + QByteArray::number(t))) {
                    ADD_FAILURE() << "no free slot after " << i << " saves";
                    return;
                }
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(handlerOf(SIGTERM), before);
}

// A journal whose file is replaced or removed under it stops and says so; the file that
// took its place is left alone.
TEST(JournalTarget, ReplacedOrRemovedStopsTheJournal) {
    TReadingTable t;
    fill(t, 3);
    for (const char* name : {"j.txt", "j.csv"}) {
        for (bool replace : {true, false}) {
            SCOPED_TRACE(std::string(name) + (replace ? " replaced" : " removed"));
            QTemporaryDir dir;
            const QString path = dir.filePath(QString::fromLatin1(name));
            km::TRowJournal j;
            QString error;
            ASSERT_TRUE(j.open(path, TReadingTable::columnTitles(), &error)) << error.toStdString();
            ASSERT_TRUE(j.append(t, 0, &error)) << error.toStdString();
            if (replace) {
                // As Save does: a new file renamed over the old name.
                const QString other = dir.filePath(QStringLiteral("other"));
                ASSERT_TRUE(writeAll(other, kOld));
                ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()),
                          0);
            } else {
                ASSERT_TRUE(QFile::remove(path));
            }
            EXPECT_FALSE(j.append(t, 1, &error));
            EXPECT_TRUE(error.contains(QLatin1String("replaced or removed"))) << error.toStdString();
            EXPECT_FALSE(j.isOpen());
            EXPECT_FALSE(j.append(t, 2, &error));
            if (replace)
                EXPECT_EQ(readAll(path), kOld);
            else
                EXPECT_FALSE(QFile::exists(path));
            EXPECT_EQ(leftoversIn(dir.path(), {QString::fromLatin1(name)}), QStringList());
        }
    }
}

} // namespace

// A save whose file changed under it (the check just before the rename says so) leaves the
// old file as it is, and nothing beside it.
TEST(SafeFileReplaceCheck, AChangedFileIsNotReplaced) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("f.txt"));
    ASSERT_TRUE(km::test::writeAll(file, "old"));
    for (const bool changed : {true, false}) {
        km::SafeFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write("new"), 3);
        out.setReplaceCheck([&] { return changed ? QStringLiteral("f.txt changed") : QString(); });
        EXPECT_EQ(out.commit(), !changed);
        EXPECT_EQ(km::test::readAll(file), QByteArray(changed ? "old" : "new"));
        if (changed) {
            EXPECT_EQ(out.errorString(), QStringLiteral("f.txt changed"));
        }
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("f.txt")});
    }
}
