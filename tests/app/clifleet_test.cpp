// SPDX-License-Identifier: GPL-3.0-or-later
// km305 log over several meters at once, run as a user runs it: the km305 program (KM305_BIN)
// in a child process over simulated bridges, with its output, exit status and files.
#include "cli.h"
#include "deviceselector.h"
#include "handoff.h"
#include "simulation.h"

#include "files.h"
#include "km305process.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace km;
using namespace km::test;

namespace {

// The simulated bridges' paths, as km305 list prints them.
QStringList bridgePaths(const QString& simulate) {
    const Outcome r = runKm305({QStringLiteral("list"), QStringLiteral("--simulate=") + simulate});
    QStringList paths;
    for (const QByteArray& row : lines(r.out))
        paths << QString::fromUtf8(row.split('\t').value(1));
    return paths;
}

} // namespace

// Three meters, three readings each: nine whole objects, three per meter, each meter with its
// own serial.
// One run, read twice: JSON Lines on stdout name each meter, and --output with a name part
// writes one CSV file per meter, each row with its Device column.
TEST(CliFleet, AllLogsEveryMeterAsJsonLinesAndOneCsvFileEach) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QStringList paths = bridgePaths(QStringLiteral("cp2110*3"));
    ASSERT_EQ(paths.size(), 3);
    const Outcome r = runKm305(
        {QStringLiteral("log"), QStringLiteral("--simulate=cp2110*3"), QStringLiteral("--all"),
         QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--format"), QStringLiteral("jsonl"),
         QStringLiteral("--output"), dir.filePath(QStringLiteral("run-{serial}.csv"))});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QByteArray> rows = lines(r.out);
    ASSERT_EQ(rows.size(), 9) << r.out.toStdString();
    std::map<QString, int> perDevice;
    std::map<QString, QString> serialOf;
    for (const QByteArray& row : rows) {
        QJsonParseError e;
        const QJsonObject obj = QJsonDocument::fromJson(row, &e).object();
        ASSERT_EQ(e.error, QJsonParseError::NoError) << row.toStdString();
        const QString device = obj.value(QStringLiteral("device")).toString();
        const QString serial = obj.value(QStringLiteral("serial")).toString();
        ASSERT_FALSE(device.isEmpty()) << row.toStdString();
        ASSERT_FALSE(serial.isEmpty()) << row.toStdString();
        ++perDevice[device];
        if (serialOf.count(device)) {
            EXPECT_EQ(serialOf[device], serial) << row.toStdString();
        }
        serialOf[device] = serial;
    }
    EXPECT_EQ(perDevice.size(), 3u);
    for (const auto& [device, n] : perDevice)
        EXPECT_EQ(n, 3) << device.toStdString();
    QStringList serials;
    for (const auto& [device, serial] : serialOf)
        serials << serial;
    serials.removeDuplicates();
    EXPECT_EQ(serials.size(), 3);

    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("*.csv")}, QDir::Files);
    ASSERT_EQ(files.size(), 3) << files.join(' ').toStdString();
    QStringList devicesSeen;
    for (const QString& name : files) {
        SCOPED_TRACE(name.toStdString());
        const QList<QByteArray> lines = readAll(dir.filePath(name)).split('\n');
        EXPECT_EQ(lines.value(0), QByteArray("NO,Time,MainValue,MainUnit,SubValue,ValueOhm,Device\r"));
        ASSERT_GE(lines.size(), 4);
        QStringList devices;
        for (int i = 1; i <= 3; ++i) {
            const QList<QByteArray> fields = lines[i].chopped(1).split(',');
            ASSERT_EQ(fields.size(), 7) << lines[i].toStdString();
            devices << QString::fromUtf8(fields[6]);
        }
        devices.removeDuplicates();
        EXPECT_EQ(devices.size(), 1) << "one meter a file";
        EXPECT_TRUE(name.contains(serialOf[devices.value(0)])) << "the file is named for its meter's serial";
        devicesSeen << devices;
    }
    devicesSeen.sort();
    QStringList expected = paths;
    expected.sort();
    EXPECT_EQ(devicesSeen, expected);
}

// Named meters of both kinds: each printed row starts with its meter's path, and each meter's
// rows are numbered on their own.
TEST(CliFleet, NamedMetersOfBothKindsPrintADeviceColumn) {
    const QStringList paths = bridgePaths(QStringLiteral("ch9329,cp2110"));
    ASSERT_EQ(paths.size(), 2);
    const Outcome r = runKm305({QStringLiteral("log"), QStringLiteral("--simulate=ch9329,cp2110"),
                                QStringLiteral("--device"), paths[1], QStringLiteral("--device"), paths[0],
                                QStringLiteral("--count"), QStringLiteral("2")});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    std::map<QString, QStringList> numbers;
    for (const QByteArray& row : lines(r.out)) {
        const QList<QByteArray> fields = row.split('\t');
        ASSERT_EQ(fields.size(), 6) << row.toStdString();
        numbers[QString::fromUtf8(fields[0])] << QString::fromUtf8(fields[1]);
    }
    ASSERT_EQ(numbers.size(), 2u) << r.out.toStdString();
    for (const QString& path : paths)
        EXPECT_EQ(numbers[path], (QStringList{QStringLiteral("1"), QStringLiteral("2")}))
            << path.toStdString();
}

// A meter pulled out mid-run ends its own stream with a line on stderr; the others log on
// to their count, and the run says it was not clean.
TEST(CliFleet, AnUnpluggedMeterEndsAloneAndTheOthersGoOn) {
    const QString simulate = QStringLiteral("cp2110,cp2110:unplug=2,cp2110");
    const QStringList paths = bridgePaths(simulate);
    ASSERT_EQ(paths.size(), 3);
    const Outcome r = runKm305({QStringLiteral("log"), QStringLiteral("--simulate=") + simulate,
                                QStringLiteral("--all"), QStringLiteral("--count"), QStringLiteral("4")});
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("km305: %1: the bridge was removed").arg(paths[1]).toUtf8()))
        << r.err.toStdString();
    EXPECT_FALSE(r.err.contains(paths[0].toUtf8() + ": the bridge")) << r.err.toStdString();
    std::map<QString, int> perDevice;
    for (const QByteArray& row : lines(r.out))
        ++perDevice[QString::fromUtf8(row.split('\t').value(0))];
    EXPECT_EQ(perDevice[paths[0]], 4);
    EXPECT_EQ(perDevice[paths[2]], 4);
    EXPECT_LE(perDevice[paths[1]], 2);
}

// --output with a name part in a text log: one file per meter in the format Save writes, its
// meter told by the file's name (the CSV files are checked with the JSON Lines above).
TEST(CliFleet, OutputPatternWritesOneTextLogPerMeter) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pattern = dir.filePath(QStringLiteral("run-{serial}.txt"));
    const Outcome r =
        runKm305({QStringLiteral("log"), QStringLiteral("--simulate=cp2110*2"), QStringLiteral("--all"),
                  QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--output"), pattern});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("*.txt")}, QDir::Files);
    ASSERT_EQ(files.size(), 2) << files.join(' ').toStdString();
    for (const QString& name : files) {
        const QList<QByteArray> rows = readAll(dir.filePath(name)).split('\n');
        EXPECT_EQ(rows.value(0).split('\t').size(), 5) << rows.value(0).toStdString();
        EXPECT_FALSE(rows.value(0).contains("sim:"));
    }
}

// A name that cannot tell the meters' files apart is refused before any bridge is touched.
TEST(CliFleet, OutputWithoutANamePartIsRefusedForSeveralMeters) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("run.csv"));
    const Outcome r = runKm305({QStringLiteral("log"), QStringLiteral("--simulate=cp2110*2"),
                                QStringLiteral("--all"), QStringLiteral("--output"), file});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains("{serial}")) << r.err.toStdString();
    EXPECT_FALSE(QFile::exists(file));
}

// In process, so that another session can hold a bridge: --all leaves the held one alone and
// logs the rest.
TEST(CliFleet, AllLeavesABridgeHeldByAnotherSessionAlone) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Handoff handoff;
    SimulationSession simulation;
    ASSERT_TRUE(simulation.simulation().plug(QStringLiteral("cp2110*3")));
    const QString held = simulation.simulation().path(1);
    TDeviceSelector holder(handoff);
    holder.SetPreferredPath(held);
    ASSERT_TRUE(holder.Open());

    TCliOptions o;
    o.all = true;
    o.count = 2;
    o.output = dir.filePath(QStringLiteral("run-{device}.csv"));
    EXPECT_EQ(RunLog(o, handoff), 0);
    holder.Close();

    for (size_t i = 0; i < 3; ++i) {
        const QString path = simulation.simulation().path(i);
        const QString file = ExpandOutputPattern(o.output, path, {});
        SCOPED_TRACE(file.toStdString());
        if (path == held) {
            EXPECT_FALSE(QFile::exists(file));
        } else {
            EXPECT_EQ(readAll(file).count('\n'), 3); // the header and two rows
        }
    }
}

// The serial is the device's to choose: whatever it holds, the name stays in the folder named.
TEST(OutputPattern, FillsInSafeNameParts) {
    struct Case {
        const char* pattern;
        const char* path;
        const char* serial;
        const char* expected;
    } const cases[] = {
        {"run-{serial}.csv", "/dev/hidraw3", "0001A2", "run-0001A2.csv"},
        {"run-{device}.csv", "/dev/hidraw3", "0001A2", "run-hidraw3.csv"},
        {"d/{serial}-{device}.txt", "sim:hidraw1", "SIM0001", "d/SIM0001-sim_hidraw1.txt"},
        {"run-{serial}.csv", "/dev/hidraw3", "", "run-hidraw3.csv"}, // no serial: the node
        {"run-{serial}.csv", "/dev/hidraw3", "../../etc/x", "run-_.._.._etc_x.csv"},
        {"{serial}.csv", "/dev/hidraw3", "..", "_...csv"},
        {"{serial}.csv", "/dev/hidraw3", ".hidden", "_.hidden.csv"},
        {"{serial}.csv", "/dev/hidraw3", "a b\tc\u00e9", "a_b_c_.csv"},
        {"plain.csv", "/dev/hidraw3", "X", "plain.csv"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExpandOutputPattern(QString::fromUtf8(c.pattern), QString::fromUtf8(c.path),
                                      QString::fromUtf8(c.serial)),
                  QString::fromUtf8(c.expected))
            << c.pattern << " " << c.serial;
}

TEST(OutputPattern, ChecksTheNameParts) {
    struct Case {
        const char* pattern;
        bool several;
        bool ok;
    } const cases[] = {
        {"run.csv", false, true},           {"run.csv", true, false},
        {"run-{serial}.csv", true, true},   {"{device}/run.txt", true, true},
        {"run-{serail}.csv", false, false}, // a misspelt part is not a literal name
        {"run-{}.csv", false, false},       {"run-{1}.csv", false, true}, // not a name part: kept as it is
    };
    for (const Case& c : cases) {
        QString why;
        EXPECT_EQ(CheckOutputPattern(QString::fromUtf8(c.pattern), c.several, &why), c.ok) << c.pattern;
        EXPECT_EQ(why.isEmpty(), c.ok) << c.pattern;
    }
}
