// SPDX-License-Identifier: GPL-3.0-or-later
// --rotate over a simulated bridge: a new file per day (a clock of the test's own crosses
// midnight) or before a file would pass its size; every row in exactly one file, in order, the
// files named FILE-YYYY-MM-DD[-N], each one finished as a file of its own is.

#include "journalsink.h"
#include "logfiles.h"
#include "readingtable.h"
#include "simulationfixture.h"
#include "station.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace km {
namespace {

// Counts the readings, after the file's sink has handled each.
struct Counter : StationSink {
    explicit Counter(int* seen) : seen(seen) {}
    bool reading(StationMeter&, qsizetype, QString*) override {
        ++*seen;
        return true;
    }
    int* seen;
};

// A workbook's NO column as python3-openpyxl, a reader we did not write, reads it.
std::vector<qint32> workbookNumbers(const QString& file) {
    // Debian's python3, where python3-openpyxl lives (CMake passes it), whatever else is on PATH.
    const QString python = qEnvironmentVariable("KM305_PYTHON", QStringLiteral("python3"));
    QProcess p;
    p.start(python,
            {QStringLiteral("-c"),
             QStringLiteral("import sys, openpyxl\n"
                            "ws = openpyxl.load_workbook(sys.argv[1])['Readings']\n"
                            "print(' '.join(str(r[0]) for r in ws.iter_rows(min_row=2, values_only=True)))"),
             file});
    std::vector<qint32> numbers;
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        ADD_FAILURE() << "openpyxl could not read " << file.toStdString() << ": "
                      << p.readAllStandardError().toStdString();
        return numbers;
    }
    for (const QByteArray& n : p.readAllStandardOutput().simplified().split(' '))
        if (!n.isEmpty()) numbers.push_back(n.toInt());
    return numbers;
}

// The numbers of a file's rows, as a load reads them.
std::vector<qint32> numbersIn(const QString& file) {
    if (file.endsWith(QLatin1String(".xlsx"))) return workbookNumbers(file);
    TReadingTable t;
    const FileResult r = AnyToCds(file, t);
    EXPECT_TRUE(r.ok) << file.toStdString() << ": " << r.reason.toStdString();
    std::vector<qint32> numbers;
    for (qsizetype row = 0; row < t.recordCount(); ++row)
        numbers.push_back(t.number(row).value_or(-1));
    return numbers;
}

class Rotation : public test::SimulatedBridgesTest {
protected:
    // A run of `rows` readings into `file` rotated by `rotation`; the clock moves a day every
    // `rowsPerDay` readings (0: never).
    int run(const QString& file, const km::Rotation& rotation, int rows, int rowsPerDay,
            qsizetype sheetRows = 0) {
        EXPECT_TRUE(sim->plug(QStringLiteral("cp2110")));
        StationOptions o;
        o.intervalMs = 100;
        o.count = rows;
        Station station(handoff, o);
        EXPECT_TRUE(station.choose());
        int seen = 0;
        auto sink = std::make_unique<JournalSink>(file, ExistingOutput::Refuse, rotation);
        sink->clock = [&seen, rowsPerDay] {
            return QDateTime(QDate(2031, 1, 30).addDays(rowsPerDay ? seen / rowsPerDay : 0), QTime(23, 0));
        };
        if (sheetRows) sink->workbookRows = sheetRows;
        station.addSink(std::move(sink));
        station.addSink(std::make_unique<Counter>(&seen));
        return station.run();
    }
    QTemporaryDir dir;
};

TEST_F(Rotation, ANewFileEachDayTheFirstNameTakenIsLeftAlone) {
    const QString taken = dir.filePath(QStringLiteral("run-2031-01-30.txt"));
    {
        QFile f(taken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("someone's\r\n");
    }
    km::Rotation daily;
    daily.daily = true;
    ASSERT_EQ(run(dir.filePath(QStringLiteral("run.txt")), daily, 7, 3), 0);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files, QDir::Name),
              (QStringList{"run-2031-01-30-2.txt", "run-2031-01-30.txt", "run-2031-01-31.txt",
                           "run-2031-02-01.txt"}));
    EXPECT_EQ(numbersIn(dir.filePath(QStringLiteral("run-2031-01-30-2.txt"))),
              (std::vector<qint32>{1, 2, 3}));
    EXPECT_EQ(numbersIn(dir.filePath(QStringLiteral("run-2031-01-31.txt"))), (std::vector<qint32>{4, 5, 6}));
    EXPECT_EQ(numbersIn(dir.filePath(QStringLiteral("run-2031-02-01.txt"))), (std::vector<qint32>{7}));
    QFile f(taken);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("someone's\r\n"));
}

TEST_F(Rotation, ANewFileBeforeOneWouldPassItsSize) {
    km::Rotation size;
    size.bytes = 200;
    ASSERT_EQ(run(dir.filePath(QStringLiteral("run.csv")), size, 8, 0), 0);
    const QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    ASSERT_GE(files.size(), 3) << files.join(u' ').toStdString();
    std::vector<qint32> all;
    for (int n = 1; n <= files.size(); ++n) {
        const QString name =
            n == 1 ? QStringLiteral("run-2031-01-30.csv") : QStringLiteral("run-2031-01-30-%1.csv").arg(n);
        ASSERT_TRUE(files.contains(name)) << name.toStdString() << " in " << files.join(u' ').toStdString();
        const QString path = dir.filePath(name);
        EXPECT_LE(QFileInfo(path).size(), 200) << name.toStdString();
        const std::vector<qint32> numbers = numbersIn(path);
        EXPECT_FALSE(numbers.empty()) << name.toStdString();
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
    EXPECT_EQ(all, (std::vector<qint32>{1, 2, 3, 4, 5, 6, 7, 8}));
}

// A workbook whose sheet is full is finished and the rows go on in the next file, also without
// --rotate: none is refused or left in the journal.
TEST_F(Rotation, AFullWorkbookGoesOnInTheNextFile) {
    ASSERT_EQ(run(dir.filePath(QStringLiteral("run.xlsx")), {}, 7, 0, 3), 0);
    const QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(files, (QStringList{"run-2031-01-30-2.xlsx", "run-2031-01-30.xlsx", "run.xlsx"}));
    EXPECT_EQ(numbersIn(dir.filePath(QStringLiteral("run.xlsx"))), (std::vector<qint32>{1, 2, 3}));
    EXPECT_EQ(numbersIn(dir.filePath(QStringLiteral("run-2031-01-30.xlsx"))), (std::vector<qint32>{4, 5, 6}));
    EXPECT_EQ(numbersIn(dir.filePath(QStringLiteral("run-2031-01-30-2.xlsx"))), (std::vector<qint32>{7}));
}

TEST(RotationValues, ParsedOrRefused) {
    const struct {
        const char* text;
        bool ok;
        bool daily;
        qint64 bytes;
    } cases[] = {{"daily", true, true, 0},
                 {"10M", true, false, 10 << 20},
                 {"1G", true, false, qint64(1) << 30},
                 {"500k", true, false, 500 << 10},
                 {"4096", true, false, 4096},
                 {"0", false, false, 0},
                 {"10X", false, false, 0},
                 {"weekly", false, false, 0},
                 {"-1M", false, false, 0},
                 {"1.5G", false, false, 0},
                 {"", false, false, 0},
                 {"99999999999999999G", false, false, 0}};
    for (const auto& c : cases) {
        km::Rotation r;
        QString why;
        EXPECT_EQ(ParseRotation(QString::fromLatin1(c.text), &r, &why), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_FALSE(why.isEmpty());
            continue;
        }
        EXPECT_EQ(r.daily, c.daily) << c.text;
        EXPECT_EQ(r.bytes, c.bytes) << c.text;
    }
}

} // namespace
} // namespace km
