// SPDX-License-Identifier: GPL-3.0-or-later
// The print preview: page navigation, PDF export, and the reading report's pagination.
#include "printpreview.h"
#include "readingtable.h"

#include <QFile>
#include <QPagedPaintDevice>
#include <QPainter>
#include <QPrintPreviewWidget>
#include <QPrinter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace km;

namespace {

// Returns a renderer that draws n pages, each labelled "Page i/n" in the centre of its top
// quarter, and counts its calls through calls when one is given. newPage comes before every page
// after the first, because painting starts on page one.
PageRenderer pages(int n, int* calls = nullptr) {
    return [n, calls](QPagedPaintDevice& dev) {
        if (calls) ++*calls;
        QPainter p(&dev);
        for (int i = 1; i <= n; ++i) {
            if (i > 1) dev.newPage();
            p.drawText(QRect(0, 0, dev.width(), dev.height() / 4), Qt::AlignCenter,
                       QStringLiteral("Page %1/%2").arg(i).arg(n));
        }
    };
}

// Reads a PDF's text with pdftotext, whose "-" argument sends the text to standard output. Without
// the tool it returns an empty string, and callers then skip their text checks.
QString pdfText(const QString& file) {
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
    if (tool.isEmpty()) return QString();
    QProcess proc;
    proc.start(tool, {file, QStringLiteral("-")});
    proc.waitForFinished(-1);
    return QString::fromUtf8(proc.readAllStandardOutput());
}

} // namespace

TEST(PrintPreview, PagesNavigationAndLayout) {
    int calls = 0;
    TPrintPreview dlg(pages(3, &calls));
    // The renderer already runs during construction, so the page count is known at once.
    EXPECT_GE(calls, 1);
    EXPECT_EQ(dlg.pageCount(), 3);
    const QPageLayout layout = dlg.printer()->pageLayout();
    EXPECT_EQ(layout.pageSize().id(), QPageSize::A4);
    EXPECT_EQ(layout.orientation(), QPageLayout::Portrait);
    // QMarginsF is left, top, right, bottom: 5 mm at the sides and 10 mm at the top and bottom.
    EXPECT_EQ(layout.margins(QPageLayout::Millimeter), QMarginsF(5, 10, 5, 10));
    EXPECT_DOUBLE_EQ(dlg.preview()->zoomFactor(), 1.0);

    dlg.goToPage(2);
    EXPECT_EQ(dlg.currentPage(), 2);
    dlg.actionLast->trigger();
    EXPECT_EQ(dlg.currentPage(), 3);
    EXPECT_FALSE(dlg.actionNext->isEnabled());
    // A page beyond the last leaves the preview on page 3, the last one.
    dlg.goToPage(99);
    EXPECT_EQ(dlg.currentPage(), 3);
    dlg.actionFirst->trigger();
    EXPECT_EQ(dlg.currentPage(), 1);

    const qreal z = dlg.preview()->zoomFactor();
    dlg.actionZoomIn->trigger();
    EXPECT_GT(dlg.preview()->zoomFactor(), z);
}

TEST(PrintPreview, ExportsPdf) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TPrintPreview dlg(pages(2));
    const QString file = dir.filePath(QStringLiteral("report.pdf"));
    ASSERT_TRUE(dlg.exportPdf(file));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // A PDF file starts with the "%PDF-" header.
    EXPECT_TRUE(f.read(5).startsWith("%PDF-"));
    const QString text = pdfText(file);
    if (!text.isEmpty()) {
        EXPECT_TRUE(text.contains(QStringLiteral("Page 1/2")));
        EXPECT_TRUE(text.contains(QStringLiteral("Page 2/2")));
    }

    // A place that cannot be written reports failure and leaves nothing.
    const QString bad = dir.filePath(QStringLiteral("missing/dir/report.pdf"));
    // The failed export must report false and leave no file behind.
    EXPECT_FALSE(dlg.exportPdf(bad));
    EXPECT_FALSE(QFile::exists(bad));

    // A renderer that draws nothing still gives a one-page file.
    TPrintPreview blank([](QPagedPaintDevice&) {});
    ASSERT_TRUE(blank.exportPdf(dir.filePath(QStringLiteral("blank.pdf"))));
    EXPECT_GT(QFile(dir.filePath(QStringLiteral("blank.pdf"))).size(), 0);
}

TEST(PrintPreview, ReadingReportPaginatesAndKeepsTheRowsOfThePress) {
    TReadingTable table;
    auto addRows = [&](int n) {
        for (int i = 0; i < n; ++i) {
            table.append();
            table.setNumber(static_cast<qint32>(table.recordCount() + 1));
            table.setText(TReadingTable::aTime, QStringLiteral("12:00:00"));
            table.setText(TReadingTable::aMValue, QStringLiteral("1.234"));
            table.setText(TReadingTable::aMUnit, QStringLiteral("ohm"));
            table.setText(TReadingTable::aSValue, QString());
            table.post();
        }
    };
    {
        // An empty table still makes one page.
        TPrintPreview empty(ReportRenderer(table));
        EXPECT_EQ(empty.pageCount(), 1);
    }
    addRows(120);
    TPrintPreview dlg(ReportRenderer(table));
    const int pages = dlg.pageCount();
    EXPECT_GE(pages, 3);
    // The page count must not change when the preview redraws after 200 more rows, so the report
    // covers only the 120 rows present when the renderer was made.
    addRows(200); // after the press: not in this report
    dlg.preview()->updatePreview();
    EXPECT_EQ(dlg.pageCount(), pages);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("report.pdf"));
    ASSERT_TRUE(dlg.exportPdf(file));
    const QString text = pdfText(file);
    if (!text.isEmpty()) {
        EXPECT_TRUE(text.contains(QStringLiteral("Test data")));
        // The last page's number reads as total over total, for example "3/3".
        EXPECT_TRUE(text.contains(QStringLiteral("%1/%1").arg(pages)));
        EXPECT_TRUE(text.contains(QStringLiteral("120")));
        // Row 120 is the last one present when the renderer was made; 121 is the first of the
        // later rows and must not be printed.
        EXPECT_FALSE(text.contains(QStringLiteral("121")));
    }
}
