// SPDX-License-Identifier: GPL-3.0-or-later
// The printed report's pages: rows per page, header on every page, page numbers.
#include "reportlayout.h"
#include "tablerows.h"

#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using km::TReadingTable;
using km::TReportLayout;

namespace {

// The text of each page of a PDF, as pdftotext lays it out.
QStringList pdfPages(const QString& pdf) {
    // Runs pdftotext with -layout, writing to standard output ("-"); a run that fails or takes
    // over 60 seconds gives an empty list, which the callers' page-count assertions then reject.
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
    // pdftotext ends each page with a form feed, so splitting on it gives one piece per page.
    QStringList pages = QString::fromUtf8(p.readAllStandardOutput()).split(u'\f');
    // The form feed after the last page leaves an empty tail piece, which would otherwise count as
    // an extra page.
    if (!pages.isEmpty() && pages.last().trimmed().isEmpty()) pages.removeLast();
    return pages;
}

// Rows are numbered from 1 with value texts "V1", "V2", …, so a test can tell which row landed on
// which page; every unit cell is "mOhm".
void fill(TReadingTable& t, int rows) {
    km::test::fillTable(t, rows, [](int i) {
        return km::test::TableRow{i + 1, "2024-03-05 14:07:09", "V" + QByteArray::number(i + 1), "mOhm",
                                  "S" + QByteArray::number(i + 1)};
    });
}

// A fixed preparation time makes the header text predictable, for example "09:04".
const QDateTime kPrepared(QDate(2024, 3, 5), QTime(9, 4, 59));

} // namespace

// First page: 277 - 18 - 6 - 6 = 247 mm, and 247 / 6 gives 41 rows. Later pages have no title: 265
// / 6 gives 44. So 85 = 41 + 44 fits on two pages and 86 needs three; 1000 rows use 41 + 21 × 44 =
// 965 on 22 pages, and the 35 left make 23. Zero rows still give one page.
TEST(ReportLayout, PagesHoldFortyOneRowsThenFortyFour) {
    TReadingTable t;
    TReportLayout r(t, kPrepared);
    struct Case {
        qsizetype rows;
        int pages;
    };
    // 277 mm inside the margins: title 18, header 6, footer 6, rows 6 each.
    for (const Case& c : {Case{0, 1}, Case{41, 1}, Case{42, 2}, Case{85, 2}, Case{86, 3}, Case{1000, 23}})
        EXPECT_EQ(r.paginate(c.rows), c.pages) << c.rows;
}

TEST(ReportLayout, EmptyTablePrintsOnePage) {
    // Skipped rather than failed where pdftotext is not installed.
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty()) GTEST_SKIP() << "no pdftotext";
    QTemporaryDir dir;
    TReadingTable t;
    TReportLayout r(t, kPrepared);
    const QString pdf = dir.filePath("empty.pdf");
    ASSERT_TRUE(r.writePdf(pdf));
    const QStringList pages = pdfPages(pdf);
    ASSERT_EQ(pages.size(), 1);
    const QString& p = pages[0];
    // The date is checked in the system locale's short format, because the report prints it that
    // way.
    for (const QString& want :
         {QStringLiteral("Test data"), QLocale::system().toString(kPrepared.date(), QLocale::ShortFormat),
          QStringLiteral("09:04"), QStringLiteral("NO."), QStringLiteral("Time"), QStringLiteral("MValue"),
          QStringLiteral("MUnit"), QStringLiteral("SValue"), QStringLiteral("1/1")})
        EXPECT_TRUE(p.contains(want)) << want.toStdString() << " missing in\n" << p.toStdString();
}

// 100 rows split as 41 + 44 + 15, so there are three pages. The title appears on the first page
// only, the column header on every page.
TEST(ReportLayout, LongTableRepeatsTheHeaderAndNumbersThePages) {
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty()) GTEST_SKIP() << "no pdftotext";
    QTemporaryDir dir;
    TReadingTable t;
    fill(t, 100);
    TReportLayout r(t, kPrepared);
    const QString pdf = dir.filePath("long.pdf");
    ASSERT_TRUE(r.writePdf(pdf));
    const QStringList pages = pdfPages(pdf);
    ASSERT_EQ(pages.size(), 3);
    int rowsSeen = 0;
    for (int i = 0; i < pages.size(); ++i) {
        const QString& p = pages[i];
        EXPECT_EQ(p.contains(QStringLiteral("Test data")), i == 0) << i;
        EXPECT_EQ(p.count(QStringLiteral("MValue")), 1) << i;
        EXPECT_TRUE(p.contains(QStringLiteral("%1/3").arg(i + 1))) << p.toStdString();
        // Each filled row shows "mOhm" once in its unit cell, so the total over all pages must
        // come to 100.
        rowsSeen += int(p.count(QStringLiteral("mOhm")));
        // The header comes before the page's first row.
        EXPECT_LT(p.indexOf(QStringLiteral("MValue")), p.indexOf(QStringLiteral("mOhm"))) << i;
    }
    EXPECT_EQ(rowsSeen, 100);
    // The page break falls between rows 41 and 42, as paginate predicts.
    EXPECT_TRUE(pages[0].contains(QStringLiteral("V41")));
    EXPECT_FALSE(pages[0].contains(QStringLiteral("V42")));
    EXPECT_TRUE(pages[1].contains(QStringLiteral("V42")));
    EXPECT_TRUE(pages[2].contains(QStringLiteral("V100")));
}

namespace {

// Readings with values end the report with a statistics page: figures, limits and both charts.
TEST(ReportLayout, StatisticsPageEndsAReportOfReadings) {
    // Five values from 100.0 to 100.4 mOhm repeated ten times have a mean of 100.2 mOhm. The
    // overload fails the upper limit, so the yield is 50 / 51 = 98.04 %.
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty()) GTEST_SKIP() << "no pdftotext";
    QTemporaryDir dir;
    TReadingTable t;
    // 100.0, 100.1, ... 100.4 mOhm five times over, and one overload.
    for (int i = 0; i < 50; ++i)
        t.appendRow(i + 1, {QByteArray("2024-03-05 10:00:") + QByteArray::number(10 + i % 50),
                            QByteArray::number(100.0 + (i % 5) / 10.0, 'f', 2), "mOhm", ""});
    t.appendRow(51, {"2024-03-05 10:01:00", "    OL", "mOhm", ""});
    // Limits are given in ohms: 0.0998 to 0.1006 is 99.8 to 100.6 mOhm, as the expected text
    // shows.
    t.setLimits(km::Limits{0.0998, 0.1006});
    TReportLayout r(t, kPrepared);
    const QString pdf = dir.filePath("stats.pdf");
    ASSERT_TRUE(r.writePdf(pdf));
    const QStringList pages = pdfPages(pdf);
    ASSERT_EQ(pages.size(), 3); // 41 rows, 10 rows, statistics
    const QString& p = pages.last();
    for (const QString& want :
         {QStringLiteral("Statistics"), QStringLiteral("3/3"), QStringLiteral("Readings 1 - 51"),
          QStringLiteral("2024-03-05 10:00:10 - 2024-03-05 10:01:00"),
          QStringLiteral("99.8 mOhm .. 100.6 mOhm"), QStringLiteral("Mean"), QStringLiteral("100.2 mOhm"),
          QStringLiteral("Without a value"), QStringLiteral("Cpk"), QStringLiteral("Ppk"),
          QStringLiteral("Yield"), QStringLiteral("98.04 %"), QStringLiteral("Histogram (mOhm)"),
          QStringLiteral("Individuals (mOhm)"), QStringLiteral("Moving range (mOhm)"), QStringLiteral("UCL")})
        EXPECT_TRUE(p.contains(want)) << want.toStdString() << " missing in\n" << p.toStdString();
    // Mean 100.2, MR-bar 0.1 + 4 rises of 0.1 and a fall of 0.4 per cycle: sigma within from them.
    const km::SpcFigures f = t.figures();
    // Cpk comes from the table's own figures and is rounded to three places, so the check is that
    // the page prints what the table computes.
    const QString cpk = QString::number(*f.cpk, 'f', 3);
    EXPECT_TRUE(p.contains(cpk)) << cpk.toStdString();
    // The figures appear only on the statistics page, never among the reading rows.
    EXPECT_FALSE(pages[1].contains(QStringLiteral("Cpk")));
    // With limits set each row shows its verdict: the overload, past HI, fails.
    EXPECT_TRUE(pages[0].contains(QStringLiteral("Verdict"))) << pages[0].toStdString();
    EXPECT_TRUE(pages[0].contains(QStringLiteral("PASS")));
    // Row 51, the overload, is on the second page, and its FAIL shows there.
    EXPECT_TRUE(pages[1].contains(QStringLiteral("FAIL"))) << pages[1].toStdString();
}

} // namespace
