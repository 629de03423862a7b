// SPDX-License-Identifier: GPL-3.0-or-later
// The .xlsx export read back by an independent reader (python3-openpyxl): sheets, typed
// cells, the frozen header, column widths, row count and the statistics sheet.
#include "files.h"
#include "logfiles.h"
#include "readinglog.h"
#include "readingtable.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace km;

namespace {

// Dumps what openpyxl sees: per sheet the cells of the first rows with their Python type,
// the row count, the frozen pane, column widths; the statistics sheet as label -> value.
constexpr const char* kReader = R"PY(
import json, sys, datetime, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = {"sheets": wb.sheetnames}
ws = wb["Readings"]
def cell(v):
    if isinstance(v, datetime.datetime): return ["datetime", v.isoformat()]
    if isinstance(v, bool): return ["bool", v]
    if isinstance(v, (int, float)): return ["number", v]
    if v is None: return ["empty", None]
    return ["text", v]
out["rows"] = [[cell(c.value) for c in r] for r in ws.iter_rows(min_row=1, max_row=min(ws.max_row, 8))]
out["max_row"] = ws.max_row
out["freeze"] = ws.freeze_panes
out["widths"] = {k: v.width for k, v in ws.column_dimensions.items()}
st = wb["Statistics"]
out["stats"] = {r[0].value: r[1].value for r in st.iter_rows(min_row=2) if r[0].value}
print(json.dumps(out, default=str))
)PY";

// Debian's python3, where python3-openpyxl lives (CMake passes it), whatever else is on PATH.
QString python() {
    // An empty or unset variable falls back to the python3 found on PATH.
    const QString set = qEnvironmentVariable("KM305_PYTHON");
    return set.isEmpty() ? QStringLiteral("python3") : set;
}

// Runs the reader script on the file with a limit of 60 s. A timeout or a nonzero exit records a
// test failure together with the script's stderr and returns nothing. Otherwise stdout is parsed
// as a JSON object.
std::optional<QJsonObject> readBack(const QString& file) {
    QProcess p;
    p.start(python(), {QStringLiteral("-c"), QString::fromUtf8(kReader), file});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        ADD_FAILURE() << "openpyxl could not read " << file.toStdString() << ": "
                      << p.readAllStandardError().toStdString();
        return std::nullopt;
    }
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// A missing openpyxl counts as a test failure and not as a skip, so the calling test fails instead
// of passing silently.
bool haveOpenpyxl() {
    QProcess p;
    p.start(python(), {QStringLiteral("-c"), QStringLiteral("import openpyxl")});
    const bool ok = p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok) ADD_FAILURE() << "no openpyxl for " << python().toStdString() << " (scripts/install-deps.sh)";
    return ok;
}

// Gives the two-element [type, value] array for a cell. Row 0 is the header.
QJsonArray cellOf(const QJsonObject& doc, int row, int col) {
    return doc[u"rows"].toArray()[row].toArray()[col].toArray();
}

TEST(Xlsx, TypedCellsFrozenHeaderAndStatisticsSheet) {
    if (!haveOpenpyxl()) return;
    QTemporaryDir dir;
    TReadingTable t;
    TReadingLog log(t);
    log.setTimeSeparator(u'.'); // a locale's separator: still a time in the sheet
    const QDateTime when(QDate(2024, 3, 5), QTime(9, 30, 15));
    // The rows logged with 1 in the fourth argument come out as mOhm, and the row logged with 0
    // comes out as Ohm. The two rows with no verdict argument leave the verdict cell in column 6
    // empty.
    log.AppendReading(" 99.80", "1.234", true, 1, true, when, Verdict::Pass);
    log.AppendReading("    OL", "", true, 1, true, when.addSecs(1), Verdict::Fail);
    log.AppendReading("100.70", "-.---", true, 1, true, when.addSecs(2));
    log.AppendReading(" 0.1003", "", true, 0, true, when.addSecs(3));
    // The limits are set after the rows are logged, yet they still decide column 7. For example,
    // 100.70 mOhm is 0.1007, which is above 0.1005, so that row is FAIL.
    t.setLimits(Limits{0.0995, 0.1005});

    const QString file = dir.filePath(QStringLiteral("run.xlsx"));
    const FileResult r = DBToFiles(t, file);
    ASSERT_TRUE(r.ok) << r.reason.toStdString();
    EXPECT_EQ(r.fileName, file);                           // no ".xls" added to a workbook's name
    EXPECT_TRUE(km::test::readAll(file).startsWith("PK")); // a zip, not text under another name
    const auto doc = readBack(file);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)[u"sheets"].toArray(),
              (QJsonArray{QStringLiteral("Readings"), QStringLiteral("Statistics")}));
    // Five rows means the header plus the four readings.
    EXPECT_EQ((*doc)[u"max_row"].toInt(), 5);
    // A frozen pane at A2 keeps the header row in view.
    EXPECT_EQ((*doc)[u"freeze"].toString(), QStringLiteral("A2"));

    struct Expect {
        int row, col;
        const char* type;
        QJsonValue value;
    };
    // The value in column 5 is in ohms. For example, 99.80 mOhm becomes 0.0998, and the OL row
    // leaves it empty rather than writing 0.
    const Expect cells[] = {
        {0, 0, "text", QStringLiteral("NO")},
        {0, 5, "text", QStringLiteral("Value (Ohm)")},
        {0, 8, "text", QStringLiteral("Verdict")},
        {1, 0, "number", 1},
        {1, 1, "datetime", QStringLiteral("2024-03-05T09:30:15")},
        {1, 2, "number", 99.8},
        {1, 3, "text", QStringLiteral("mOhm")},
        {1, 4, "number", 1.234},
        {1, 5, "number", 0.0998},
        {1, 6, "text", QStringLiteral("PASS")},
        {1, 7, "text", QStringLiteral("PASS")},
        {1, 8, "text", QStringLiteral("PASS")},
        {2, 2, "text", QStringLiteral("OL")}, // as shown, never a made-up 0
        {2, 5, "empty", QJsonValue::Null},
        {2, 6, "text", QStringLiteral("FAIL")},
        {2, 7, "text", QStringLiteral("FAIL")}, // an overload is past the upper limit
        {2, 8, "text", QStringLiteral("FAIL")},
        {3, 4, "text", QStringLiteral("-.---")},
        {3, 6, "empty", QJsonValue::Null},
        {3, 7, "text", QStringLiteral("FAIL")},
        {4, 3, "text", QStringLiteral("Ohm")},
        {4, 5, "number", 0.1003},
    };
    for (const Expect& e : cells) {
        const QJsonArray c = cellOf(*doc, e.row, e.col);
        EXPECT_EQ(c[0].toString(), QString::fromLatin1(e.type)) << e.row << "," << e.col;
        // Numbers are compared within 1e-12, while text and empty cells are compared exactly.
        if (e.value.isDouble())
            EXPECT_NEAR(c[1].toDouble(), e.value.toDouble(), 1e-12) << e.row << "," << e.col;
        else
            EXPECT_EQ(c[1], e.value) << e.row << "," << e.col;
    }
    // Wide enough for a logged time.
    EXPECT_GE((*doc)[u"widths"].toObject()[u"B"].toDouble(), 19.0);

    const QJsonObject stats = (*doc)[u"stats"].toObject();
    // One of the four readings is OL, so n is 3 and the mean is taken over those three. PASS and
    // FAIL are 2 each, which makes the yield 2 / 4 = 0.5.
    EXPECT_EQ(stats[u"Readings"].toInt(), 4);
    EXPECT_EQ(stats[u"With a value (n)"].toInt(), 3);
    EXPECT_EQ(stats[u"Without a value"].toInt(), 1);
    EXPECT_NEAR(stats[u"Mean"].toDouble(), (0.0998 + 0.1007 + 0.1003) / 3, 1e-15);
    EXPECT_NEAR(stats[u"HI limit"].toDouble(), 0.1005, 1e-15);
    EXPECT_EQ(stats[u"PASS"].toInt(), 2);
    EXPECT_EQ(stats[u"FAIL"].toInt(), 2);
    EXPECT_NEAR(stats[u"Yield"].toDouble(), 0.5, 1e-15);
}

TEST(Xlsx, ConvertWritesAWorkbookAndOpeningOneIsRefused) {
    if (!haveOpenpyxl()) return;
    QTemporaryDir dir;
    TReadingTable t;
    // The values cycle through 100 to 106 mOhm, and 3000 rows test something larger than a
    // screenful.
    for (int i = 0; i < 3000; ++i)
        t.appendRow(i + 1, {"2024-03-05 10:00:00", QByteArray::number(100 + i % 7), "mOhm", ""});
    const QString text = dir.filePath(QStringLiteral("in.txt"));
    ASSERT_TRUE(DBToFiles(t, text).ok);
    const QString book = dir.filePath(QStringLiteral("OUT.XLSX"));
    // The upper-case OUT.XLSX name still gets a workbook that openpyxl can read.
    const FileResult r = convertFile(text, book);
    ASSERT_TRUE(r.ok) << r.reason.toStdString();
    const auto doc = readBack(book);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)[u"max_row"].toInt(), 3001);
    EXPECT_EQ((*doc)[u"stats"].toObject()[u"With a value (n)"].toInt(), 3000);

    TReadingTable back;
    // A workbook is refused as input, and the table it was meant for stays empty.
    const FileResult opened = AnyToCds(book, back);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(back.recordCount(), 0);
}

// No openpyxl is needed here, because the test only checks the bytes on disk.
TEST(Xlsx, AFailedSaveLeavesTheOldFile) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("keep.xlsx"));
    ASSERT_TRUE(km::test::writeAll(file, "old"));
    TReadingTable t;
    t.appendRow(1, {"t", "1", "Ohm", ""});
    const QString blocked = dir.filePath(QStringLiteral("no-such-folder/x.xlsx"));
    // The save into a folder that does not exist fails, and the existing file keeps its content
    // "old".
    EXPECT_FALSE(DBToFiles(t, blocked).ok);
    EXPECT_EQ(km::test::readAll(file), QByteArray("old"));
    ASSERT_TRUE(DBToFiles(t, file).ok);
    EXPECT_TRUE(km::test::readAll(file).startsWith("PK"));
}

} // namespace
