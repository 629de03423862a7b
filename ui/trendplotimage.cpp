// SPDX-License-Identifier: GPL-3.0-or-later
#include "trendplotimage.h"

#include "safefile.h"

#include <QDateTime>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgGenerator>

namespace km {

namespace {

// This width is added to the chart's width, and the figure rows are laid out inside it.
constexpr int kFiguresWidth = 320; // the image's column of figures

// A missing time reads "?".
QString timeOf(std::optional<qint64> ms) {
    return ms ? QDateTime::fromMSecsSinceEpoch(*ms).toString(u"yyyy-MM-dd hh:mm:ss") : QStringLiteral("?");
}

} // namespace

QSize trendPlotSize(const TrendPlotImage& image) {
    const QSize chart = image.chartSize.expandedTo(QSize(640, 400));
    const int line = QFontMetrics(image.font).height() + 2;
    const int rows = int(figureRows(SpcSnapshot{}, image.unit).size());
    return {chart.width() + kFiguresWidth, std::max(chart.height(), rows * line) + 3 * line + 8};
}

void paintTrendPlot(QPainter& p, const QSize& size, const TrendPlotImage& image) {
    const SpcSnapshot& s = image.snapshot;
    p.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    const QFont& f = image.font;
    const int line = QFontMetrics(f).height() + 2;
    QFont bold = f;
    bold.setBold(true);
    p.setPen(Qt::black);
    p.setFont(bold);
    QString title = QStringLiteral("KM305 ") + image.chartName;
    if (!image.source.isEmpty()) title += QStringLiteral(" – ") + image.source;
    // The span is shown if either end is known, and a missing end reads "?".
    if (s.firstMsecs || s.lastMsecs)
        title += QStringLiteral(" – %1 .. %2").arg(timeOf(s.firstMsecs), timeOf(s.lastMsecs));
    p.drawText(QRect(8, 4, size.width() - 16, line), Qt::AlignLeft | Qt::AlignVCenter, title);
    p.setFont(f);
    p.drawText(QRect(8, 4 + line, size.width() - 16, line), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Limits: ") + limitsText(s.figures.limits));
    // Below the title and limits lines, which start at y 4, with a small gap.
    const int top = 8 + 2 * line;
    const QRect chartArea(0, top, size.width() - kFiguresWidth, size.height() - top);
    // Without a chart painter, only the title, limits and figures are drawn.
    if (image.paintChart) image.paintChart(p, QRectF(chartArea));
    int y = top;
    for (const auto& [label, text] : figureRows(s, image.unit)) {
        // A label column 165 px wide, then the value column filling the rest of kFiguresWidth.
        p.drawText(QRect(chartArea.right() + 8, y, 165, line), Qt::AlignLeft | Qt::AlignVCenter, label);
        p.drawText(QRect(chartArea.right() + 175, y, kFiguresWidth - 179, line),
                   Qt::AlignLeft | Qt::AlignVCenter, text);
        y += line;
    }
}

bool saveTrendPlot(const QString& path, const TrendPlotImage& image, QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    // The suffix is compared in lower case, so "plot.PNG" is accepted.
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix != u"png" && suffix != u"svg")
        return fail(QStringLiteral("Unknown image type: %1 (use .png or .svg)").arg(path));
    const QSize size = trendPlotSize(image);
    // Each failure before commit returns without committing the file.
    km::SafeFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
    if (suffix == u"png") {
        // The format has no alpha, and paintTrendPlot fills every pixel white first.
        QImage picture(size, QImage::Format_RGB32);
        QPainter painter(&picture);
        paintTrendPlot(painter, size, image);
        // The painter is ended so the drawing is finished before the image is saved.
        painter.end();
        if (!picture.save(&file, "PNG"))
            return fail(file.errorString().isEmpty() ? QStringLiteral("Cannot write %1").arg(path)
                                                     : file.errorString());
    } else {
        QSvgGenerator svg;
        svg.setOutputDevice(&file);
        svg.setSize(size);
        // The view box matches the size, one SVG unit per pixel.
        svg.setViewBox(QRect(QPoint(0, 0), size));
        svg.setTitle(QStringLiteral("KM305 trend"));
        QPainter painter;
        if (!painter.begin(&svg)) return fail(QStringLiteral("Cannot write %1").arg(path));
        paintTrendPlot(painter, size, image);
        painter.end();
    }
    if (!file.commit()) return fail(file.errorString());
    return true;
}

} // namespace km
