// SPDX-License-Identifier: GPL-3.0-or-later
#include "reportlayout.h"
#include "safefile.h"
#include "spcplot.h"

#include <QFont>
#include <QLocale>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <algorithm>
#include <span>

namespace km {

namespace {
// The template's unit for fonts is the screen pixel (96 per inch); we paint in those.
constexpr double kPxPerMm = 96.0 / 25.4;

// One table column: its left edge and width in millimetres within the page's content area, its
// header text, and how its data cells are aligned.
struct Cell {
    double left, width;
    const char* title;
    Qt::Alignment dataAlign;
};
// The columns abut: each left edge is the previous left plus its width (10 + 33 = 43, and so on),
// ending at 159 + 33 = 192 mm. The judged layout also ends at 170 + 22 = 192 mm.
constexpr Cell kCells[TReadingTable::ColumnCount] = {
    {10, 33, "NO.", Qt::AlignRight | Qt::AlignBottom},
    {43, 47, "Time", Qt::AlignHCenter | Qt::AlignBottom},
    {90, 40, "MValue", Qt::AlignHCenter | Qt::AlignBottom},
    {130, 29, "MUnit", Qt::AlignHCenter | Qt::AlignBottom},
    {159, 33, "SValue", Qt::AlignHCenter | Qt::AlignBottom},
};
// With limits set, the same five narrowed and each row's verdict after them.
constexpr Cell kJudgedCells[TReadingTable::ColumnCount + 1] = {
    {10, 22, "NO.", Qt::AlignRight | Qt::AlignBottom},
    {32, 45, "Time", Qt::AlignHCenter | Qt::AlignBottom},
    {77, 36, "MValue", Qt::AlignHCenter | Qt::AlignBottom},
    {113, 24, "MUnit", Qt::AlignHCenter | Qt::AlignBottom},
    {137, 33, "SValue", Qt::AlignHCenter | Qt::AlignBottom},
    {170, 22, "Verdict", Qt::AlignHCenter | Qt::AlignBottom},
};

// The SansSerif hint lets a machine without Arial fall back to another sans-serif face. The size
// is set in pixels, the unit every coordinate here is in.
QFont arial(int pixels) {
    QFont f(QStringLiteral("Arial"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixels);
    return f;
}

// Converts millimetres to painting pixels: 10 mm becomes 10 × 96 / 25.4 ≈ 37.8 px.
QRectF mm(double left, double top, double width, double height) {
    return {left * kPxPerMm, top * kPxPerMm, width * kPxPerMm, height * kPxPerMm};
}

// A little inner padding so framed text does not touch its frame.
QRectF inset(const QRectF& r) {
    // Keeps 2 px clear on the left and right and 1 px on the top and bottom.
    return r.adjusted(2, 1, -2, -1);
}
} // namespace

TReportLayout::TReportLayout(const TReadingTable& table, QDateTime prepared)
    : m_table(table), m_prepared(std::move(prepared)) {}

// Fills m_pageStarts with the first row of each table page. For example, with 100 rows, 35 rows
// fitting on the first page and 45 on each later one, the starts are 0, 35 and 80.
int TReportLayout::paginate(qsizetype rows, const QRectF& pageRect) {
    m_page = pageRect;
    m_rows = rows;
    m_pageStarts.assign(1, 0);
    const double body = pageRect.height() - FooterHeight - HeaderHeight;
    // At least one row per page, even on a page too short for one, so next always grows and the
    // loop ends.
    const auto perFirst = std::max<qsizetype>(1, qsizetype((body - TitleHeight) / RowHeight));
    const auto perOther = std::max<qsizetype>(1, qsizetype(body / RowHeight));
    qsizetype next = perFirst;
    // Zero rows still give one table page starting at row 0, with the header only.
    while (next < rows) {
        m_pageStarts.push_back(next);
        next += perOther;
    }
    m_spc = spcSnapshot(m_table, rows);
    // The statistics page is added only when the snapshot holds at least one value.
    m_statisticsPage = m_spc.figures.n > 0;
    return pageCount();
}

QString TReportLayout::dateText() const {
    // The short date depends on the system locale, so its width varies; paint makes room for a
    // long one.
    return QLocale::system().toString(m_prepared.date(), QLocale::ShortFormat);
}

QString TReportLayout::timeText() const {
    return m_prepared.time().toString(QStringLiteral("HH:mm"));
}

void TReportLayout::paint(QPainter& p, int pageIndex, const QRectF& paperRect) const {
    // A page index out of range paints nothing.
    if (pageIndex < 0 || pageIndex >= pageCount()) return;
    p.save();
    p.translate(paperRect.topLeft());
    // One uniform scale makes PaperWidth millimetres fill the width of paperRect, so the same
    // layout serves a screen preview and the 300 dpi PDF.
    const double scale = paperRect.width() / (PaperWidth * kPxPerMm);
    p.scale(scale, scale);
    // After this shift, every mm() coordinate is relative to the content area of m_page.
    p.translate(m_page.left() * kPxPerMm, m_page.top() * kPxPerMm);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::NoBrush);

    // When a statistics page exists it is always the last page; it gets the same page-number
    // footer as the others.
    if (m_statisticsPage && pageIndex == pageCount() - 1) {
        paintStatistics(p);
        p.setFont(arial(13));
        p.drawText(mm(175, m_page.height() - FooterHeight + 1, 25, 5), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("%1/%2").arg(pageIndex + 1).arg(pageCount()));
        // Balances the save above before the early return.
        p.restore();
        return;
    }

    double y = 0;
    // Only the first page carries the title and the date. y moves on by TitleHeight, which
    // paginate took out of the first page's rows.
    if (pageIndex == 0) {
        p.setFont(arial(16));
        p.drawText(mm((m_page.width() - 42) / 2, y + 1, 42, 5), Qt::AlignCenter, QStringLiteral("Test data"));
        p.setFont(arial(13));
        // A long locale date grows to the left instead of being cut by the time beside it,
        // keeping a blank's width before the time so the two never read as one.
        const QRectF dateBox = mm(162, y + 12, 19, 5);
        const QString date = dateText();
        const qreal gap = p.fontMetrics().horizontalAdvance(QLatin1Char(' '));
        const bool fits = p.fontMetrics().horizontalAdvance(date) + gap <= dateBox.width();
        p.drawText(fits ? dateBox : dateBox.adjusted(0, 0, -gap, 0),
                   (fits ? Qt::AlignLeft : Qt::AlignRight | Qt::TextDontClip) | Qt::AlignVCenter, date);
        p.drawText(mm(181, y + 12, 12, 5), Qt::AlignLeft | Qt::AlignVCenter, timeText());
        y += TitleHeight;
    }

    p.setFont(arial(13));
    // The verdict column appears only when limits are set, and the five data columns narrow to
    // make room for it.
    const bool judged = m_table.limits().isSet();
    const std::span<const Cell> cells =
        judged ? std::span<const Cell>(kJudgedCells) : std::span<const Cell>(kCells);
    for (const Cell& c : cells) {
        const QRectF r = mm(c.left, y, c.width, HeaderHeight);
        p.drawRect(r);
        p.drawText(inset(r), Qt::AlignCenter, QString::fromLatin1(c.title));
    }
    y += HeaderHeight;

    // A page's rows run from its own start to the next page's start; the last page runs to m_rows.
    const qsizetype first = m_pageStarts[std::size_t(pageIndex)];
    const qsizetype end =
        std::size_t(pageIndex + 1) < m_pageStarts.size() ? m_pageStarts[std::size_t(pageIndex) + 1] : m_rows;
    // Also stops at recordCount, so a table holding fewer records than m_rows is never read past
    // its end.
    for (qsizetype row = first; row < std::min(end, m_table.recordCount()); ++row) {
        for (std::size_t col = 0; col < cells.size(); ++col) {
            const Cell& c = cells[col];
            const QRectF r = mm(c.left, y, c.width, RowHeight);
            p.drawRect(r);
            // The one column beyond the table's own columns is the verdict.
            const QString text = col < std::size_t(TReadingTable::ColumnCount)
                                     ? m_table.text(row, int(col))
                                     : QString::fromLatin1(verdictLabel(m_table.verdict(row)));
            p.drawText(inset(r), int(c.dataAlign), text);
        }
        y += RowHeight;
    }

    p.setFont(arial(13));
    const double footerTop = m_page.height() - FooterHeight;
    p.drawText(mm(175, footerTop + 1, 25, 5), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("%1/%2").arg(pageIndex + 1).arg(pageCount()));
    p.restore();
}

// The figures in two columns, then the histogram and the I-MR chart, in the page's width.
void TReportLayout::paintStatistics(QPainter& p) const {
    const double width = m_page.width();
    p.setFont(arial(16));
    p.drawText(mm(0, 1, width, 6), Qt::AlignCenter, QStringLiteral("Statistics"));
    p.setFont(arial(12));
    QString span = QStringLiteral("Readings 1 - %1").arg(m_rows);
    if (m_spc.firstMsecs && m_spc.lastMsecs)
        span += QStringLiteral(", %1 - %2")
                    .arg(QDateTime::fromMSecsSinceEpoch(*m_spc.firstMsecs).toString(u"yyyy-MM-dd hh:mm:ss"),
                         QDateTime::fromMSecsSinceEpoch(*m_spc.lastMsecs).toString(u"yyyy-MM-dd hh:mm:ss"));
    p.drawText(mm(0, 8, width, 5), Qt::AlignCenter, span);
    p.drawText(mm(0, 13, width, 5), Qt::AlignCenter,
               QStringLiteral("Limits: ") + limitsText(m_spc.figures.limits));

    const EngineeringUnit unit = engineeringUnitFor(m_spc.figures);
    const auto rows = figureRows(m_spc, unit);
    // The figure rows are split into two columns, with the left one taking the extra row when the
    // count is odd: 7 rows give 4 on the left and 3 on the right.
    const qsizetype perColumn = (rows.size() + 1) / 2;
    constexpr double kLine = 4.6;
    const double column = width / 2;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        // Each figure is indented 4 mm, with a 42 mm label followed by its value.
        const double left = (i < perColumn ? 0 : column) + 4;
        const double top = 21 + kLine * double(i < perColumn ? i : i - perColumn);
        p.drawText(mm(left, top, 42, kLine), Qt::AlignLeft | Qt::AlignVCenter, rows[i].first);
        p.drawText(mm(left + 42, top, column - 50, kLine), Qt::AlignLeft | Qt::AlignVCenter, rows[i].second);
    }
    // The charts start 4 mm below the last figure row; the figures themselves start 21 mm down.
    const double chartsTop = 21 + kLine * double(perColumn) + 4;
    // The remaining height goes 40% to the histogram and 58% to the I-MR chart, which starts at
    // 42%, leaving a gap between them.
    const double room = m_page.height() - FooterHeight - chartsTop;
    const QFont font = arial(11);
    spcplot::paintHistogram(p, mm(0, chartsTop, width, room * 0.4), m_spc, unit, font);
    spcplot::paintImr(p, mm(0, chartsTop + room * 0.42, width, room * 0.58), m_spc, unit, font);
}

void TReportLayout::paint(QPainter& painter, int pageIndex) const {
    const QPaintDevice* d = painter.device();
    // Without a device nothing is painted; the paper is then the device's whole area in its own
    // pixels.
    if (d) paint(painter, pageIndex, QRectF(0, 0, d->width(), d->height()));
}

bool TReportLayout::writePdf(const QString& fileName, QString* reason) {
    paginate();
    SafeFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        if (reason) *reason = file.errorString();
        return false;
    }
    {
        QPdfWriter writer(&file);
        writer.setTitle(QStringLiteral("Test data"));
        writer.setPageLayout(
            QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
        writer.setResolution(300);
        QPainter painter;
        // If painting cannot begin, the function returns without calling commit.
        if (!painter.begin(&writer)) {
            if (reason) *reason = QStringLiteral("cannot write ") + fileName;
            return false;
        }
        for (int i = 0; i < pageCount(); ++i) {
            // A new page is started before every page but the first, so no blank page is left at
            // either end.
            if (i > 0) writer.newPage();
            paint(painter, i);
        }
        painter.end();
    }
    if (!file.commit()) {
        if (reason) *reason = file.errorString();
        return false;
    }
    return true;
}

} // namespace km
