// SPDX-License-Identifier: GPL-3.0-or-later
// The window's picture and document saves (PDF report, print preview's PDF export, trend
// plot as PNG and SVG) against storage faults: the reported result, the old file byte for
// byte and no temporary left (see storagefaults.h).
#include "printpreview.h"
#include "readingtable.h"
#include "reportlayout.h"
#include "trendwindow.h"

#include "storagefaults.h"

#include <QPagedPaintDevice>
#include <QPainter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace km;
using namespace km::test;

namespace {

// The four save routes under test.
enum class Path { ReportPdf, PreviewPdf, TrendPng, TrendSvg };

// A readable name for each route, used in the generated test names; any value outside the enum
// gives "?".
const char* pathName(Path p) {
    switch (p) {
    case Path::ReportPdf:
        return "ReportPdf";
    case Path::PreviewPdf:
        return "PreviewPdf";
    case Path::TrendPng:
        return "TrendPng";
    case Path::TrendSvg:
        return "TrendSvg";
    }
    return "?";
}

// One case: a save route paired with a storage fault.
struct Row {
    Path path;
    Fault fault;
};

class SaveFaults : public testing::TestWithParam<Row> {};

TEST_P(SaveFaults, ReportsAndKeepsTheOldFile) {
    const Row row = GetParam();
    TReadingTable table;
    for (int i = 0; i < 3; ++i) {
        table.append();
        table.setNumber(i + 1);
        table.setTextBytes(TReadingTable::aMValue, "1.25");
        table.setTextBytes(TReadingTable::aMUnit, "Ohm");
        table.post();
    }
    TrendWindow trend(&table);
    TPrintPreview preview([](QPagedPaintDevice& dev) {
        QPainter p;
        if (p.begin(&dev)) p.drawText(100, 100, QStringLiteral("page"));
    });
    TReportLayout report(table, QDateTime(QDate(2024, 3, 5), QTime(9, 4, 59)));
    // One save function covers all four routes. The two trend routes make the same call and differ
    // only in the file name chosen below. The preview export takes no reason argument and leaves
    // reason untouched.
    const SaveFn save = [&](const QString& target, QString* reason) {
        switch (row.path) {
        case Path::ReportPdf:
            return report.writePdf(target, reason);
        case Path::PreviewPdf:
            return preview.exportPdf(target);
        case Path::TrendPng:
        case Path::TrendSvg:
            return trend.savePlot(target, reason);
        }
        return false;
    };
    const QString name = row.path == Path::TrendPng   ? QStringLiteral("plot.png")
                         : row.path == Path::TrendSvg ? QStringLiteral("plot.svg")
                                                      : QStringLiteral("report.pdf");
    // These bytes are handed to runRow as the target's contents from before the save, and they
    // must survive any failed save.
    const QByteArray old = "old contents, kept\n";
    QTemporaryDir dir;
    const Seen seen = runRow(dir.path(), row.fault, name, old, save);
    // A fault that cannot be set up in this environment skips the row instead of failing it.
    if (!seen.skipped.isEmpty()) GTEST_SKIP() << seen.skipped.toStdString();
    EXPECT_TRUE(seen.leftovers.isEmpty()) << seen.leftovers.join(u' ').toStdString();
    // A symbolic link is the one fault where the save must succeed: the target stays a link, and
    // what it now holds is longer than the old bytes.
    if (row.fault == Fault::Symlink) {
        EXPECT_TRUE(seen.reportedOk) << seen.reason.toStdString();
        EXPECT_EQ(seen.targetKind, QStringLiteral("link"));
        EXPECT_GT(seen.target.size(), old.size());
        return;
    }
    EXPECT_FALSE(seen.reportedOk);
    // For a FIFO only the kind is checked, as its contents cannot be compared. Every other fault
    // must leave the old file byte for byte.
    if (row.fault == Fault::Fifo)
        EXPECT_EQ(seen.targetKind, QStringLiteral("fifo"));
    else
        EXPECT_EQ(seen.target, old);
}

// Every route paired with every fault: 4 × 5 = 20 rows.
std::vector<Row> rows() {
    std::vector<Row> out;
    for (Path p : {Path::ReportPdf, Path::PreviewPdf, Path::TrendPng, Path::TrendSvg})
        for (Fault f :
             {Fault::FileSize, Fault::FileSizeSignalDefault, Fault::DiskFull, Fault::Fifo, Fault::Symlink})
            out.push_back({p, f});
    return out;
}

// Test names read route_fault, for example ReportPdf_DiskFull.
INSTANTIATE_TEST_SUITE_P(Table, SaveFaults, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                             return std::string(pathName(info.param.path)) + "_" +
                                    faultName(info.param.fault);
                         });

} // namespace
