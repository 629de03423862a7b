// Every save path of the log layer against storage faults: each row asserts the reported
// result, the old file byte for byte (or, for a journal, only whole rows) and no
// temporary file left behind, for a one-row table and for a large one.
#include "csvexport.h"
#include "logfiles.h"
#include "rowjournal.h"

#include "storagefaults.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using km::TReadingTable;
using namespace km::test;

namespace {

const QByteArray kOld = "old contents, kept\r\n";

void fill(TReadingTable& t, int rows) {
    for (int i = 0; i < rows; ++i) {
        t.append();
        t.setNumber(i + 1);
        t.setTextBytes(TReadingTable::aTime, "2024-03-05 14:07:09");
        t.setTextBytes(TReadingTable::aMValue, QByteArray::number(100 + i % 900) + ".25");
        t.setTextBytes(TReadingTable::aMUnit, "mOhm");
        t.setTextBytes(TReadingTable::aSValue, "20.1");
        t.post();
    }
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

SaveFn saverFor(Path p, const TReadingTable& t) {
    switch (p) {
    case Path::Text:
    case Path::Xml:
        return [&t](const QString& target, QString* reason) {
            const km::FileResult r = km::DBToFiles(t, target);
            *reason = r.reason;
            return r.ok;
        };
    case Path::Csv:
        return [&t](const QString& target, QString* reason) { return km::exportCsv(t, target, {}, reason); };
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

TEST_P(StorageFaults, SaveReportsAndKeepsTheOldFile) {
    const Row row = GetParam();
    TReadingTable table;
    fill(table, row.large ? 5000 : 1);
    const SaveFn save = saverFor(row.path, table);
    const QString name = fileNameFor(row.path);

    // What the save writes when nothing goes wrong.
    QTemporaryDir clean;
    QString why;
    ASSERT_TRUE(save(clean.filePath(name), &why)) << why.toStdString();
    const QByteArray reference = readAll(clean.filePath(name));
    ASSERT_GT(reference.size(), kOld.size() + 8);

    QTemporaryDir dir;
    const Seen seen = runRow(dir.path(), row.fault, name, kOld, save);
    ::chmod(QFile::encodeName(dir.path()).constData(), 0700); // so the folder can go
    if (!seen.skipped.isEmpty()) GTEST_SKIP() << seen.skipped.toStdString();

    EXPECT_TRUE(seen.leftovers.isEmpty()) << seen.leftovers.join(u' ').toStdString();
    switch (row.fault) {
    case Fault::FileSize:
    case Fault::DiskFull:
    case Fault::NoPermission:
        if (isJournal(row.path) && row.fault == Fault::DiskFull && !row.large && seen.reportedOk) {
            // Truncating the old file gave back the block one row needs.
            EXPECT_TRUE(seen.target == reference);
            break;
        }
        EXPECT_FALSE(seen.reportedOk);
        EXPECT_FALSE(seen.reason.isEmpty());
        EXPECT_FALSE(seen.reason.contains(u'\n')) << seen.reason.toStdString();
        EXPECT_FALSE(seen.reason.contains(QLatin1String("Unknown error"))) << seen.reason.toStdString();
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
        EXPECT_TRUE(seen.reportedOk) << seen.reason.toStdString();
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
        for (Fault f :
             {Fault::NoPermission, Fault::ReadOnlyFolder, Fault::Fifo, Fault::Directory, Fault::Symlink})
            out.push_back({p, f, false});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, StorageFaults, testing::ValuesIn(rows()), rowName);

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
