// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The printed report "Test data": an A4 portrait page with a title band on the
// first page, a header row on every page, one framed row per reading (with its verdict
// when limits are set) and the footer "page/total". Positions follow the report template in millimetres. When
// any reading has a value, a statistics page ends the report: the SPC figures, the limits, the histogram and
// the I-MR chart of the rows the report shows.

#include "readingtable.h"
#include "spcsummary.h"

#include <QDateTime>
#include <QRectF>
#include <QString>

#include <vector>

class QPainter;

namespace km {

class TReportLayout {
public:
    // Template geometry, millimetres.
    static constexpr double PaperWidth = 210, PaperHeight = 297;
    static constexpr double MarginLeft = 5, MarginRight = 5, MarginTop = 10, MarginBottom = 10;
    static constexpr double TitleHeight = 18, HeaderHeight = 6, RowHeight = 6, FooterHeight = 6;

    // The report shows the rows present now; prepared is the date and time it prints.
    explicit TReportLayout(const TReadingTable& table, QDateTime prepared = QDateTime::currentDateTime());

    // Lays out rows over pages whose printable area (inside the margins) is pageRect,
    // in millimetres, and the statistics page after them. Returns the page count (at least one).
    int paginate(qsizetype rows, const QRectF& pageRect = printableRect());
    int paginate() { return paginate(m_table.recordCount()); }
    int pageCount() const { return int(m_pageStarts.size()) + (m_statisticsPage ? 1 : 0); }
    bool hasStatisticsPage() const { return m_statisticsPage; }

    // Paints page pageIndex (from 0) so that the paper fills paperRect of the painter's device.
    void paint(QPainter& painter, int pageIndex, const QRectF& paperRect) const;
    // The same onto a device that is the whole paper (a PDF writer or printer without margins).
    void paint(QPainter& painter, int pageIndex) const;

    // Writes every page to a PDF file. False with a reason when it cannot.
    bool writePdf(const QString& fileName, QString* reason = nullptr);

    static QRectF printableRect() {
        return {MarginLeft, MarginTop, PaperWidth - MarginLeft - MarginRight,
                PaperHeight - MarginTop - MarginBottom};
    }
    QString dateText() const;
    QString timeText() const;

private:
    const TReadingTable& m_table;
    QDateTime m_prepared;
    QRectF m_page = printableRect();
    qsizetype m_rows = 0;
    std::vector<qsizetype> m_pageStarts{0};
    SpcSnapshot m_spc;
    bool m_statisticsPage = false;

    void paintStatistics(QPainter& p) const;
};

} // namespace km
