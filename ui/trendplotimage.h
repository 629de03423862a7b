// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The trend window's saved plot: a title (source, time span) and the limits above the chart
// shown (trend, histogram or I-MR), the figures beside it; PNG or SVG by the file's suffix.

#include "spcsummary.h"

#include <QFont>
#include <QRectF>
#include <QSize>
#include <QString>

#include <functional>

class QPainter;

namespace km {

struct TrendPlotImage {
    QString chartName; // "Trend", "Histogram", "I-MR chart"
    QString source;    // who logged, "KM305 SIM0001 on /dev/hidraw3"; may be empty
    SpcSnapshot snapshot;
    EngineeringUnit unit;
    QFont font;
    QSize chartSize; // the chart as shown; the image gives it at least 640 x 400
    std::function<void(QPainter&, const QRectF&)> paintChart;
};

// The whole image's size for that chart size and font.
QSize trendPlotSize(const TrendPlotImage& image);
void paintTrendPlot(QPainter& p, const QSize& size, const TrendPlotImage& image);
// Written through a safe save; false with the reason in error (an unknown suffix included).
bool saveTrendPlot(const QString& path, const TrendPlotImage& image, QString* error = nullptr);

} // namespace km
