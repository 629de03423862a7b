// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The trend's chart: the readings' line, the limits as dashed lines across it, the value axis
// and the x axis (time or reading number), in a view that zooms and pans.

#include "readinglimits.h"
#include "trendmath.h"

#include <QString>

#include <utility>
#include <vector>

class QChart;
class QDateTimeAxis;
class QLineSeries;
class QValueAxis;
class QWidget;

namespace km {

class TrendChartView;

class TrendChart {
public:
    // Beyond this many points in view, each run of points is drawn as its lowest and highest
    // reading, so the cost of drawing is bounded however long the log gets.
    static constexpr int kPlotBudget = 2000;

    // The view is a child of parent and owns the chart.
    explicit TrendChart(QWidget* parent);

    TrendChartView* view() const { return m_view; }
    QChart* chart() const { return m_chart; }
    QValueAxis* valueAxis() const { return m_yAxis; }
    int plottedPoints() const;

    // A new x axis for the mode; nothing when it has one for it.
    void setXMode(trend::XMode mode);
    bool timeAxis() const { return m_timeAxis != nullptr; }
    // Puts the points with x in [x0, x1] on the plot, thinned to the budget; returns their y
    // extent. sorted: every point has an x, ascending (the view's points found by bisection).
    trend::Extent plot(const std::vector<trend::Point>& points, bool sorted, double x0, double x1,
                       double yScale);
    std::pair<double, double> shownRange() const;
    void setXRange(double x0, double x1);
    // Ticks at round steps, the value axis labelled with just the decimals its step needs.
    void roundTicks();
    // The limits across the x range shown, in the axis's unit (plotted = ohms * yScale).
    void showLimits(const Limits& limits, double yScale);
    void setYTitle(const QString& unit);

private:
    trend::XMode m_mode = trend::XMode::Time;
    QChart* m_chart = nullptr;
    QLineSeries* m_line = nullptr;
    QLineSeries* m_lo = nullptr;
    QLineSeries* m_hi = nullptr;
    QValueAxis* m_yAxis = nullptr;
    QValueAxis* m_indexAxis = nullptr;
    QDateTimeAxis* m_timeAxis = nullptr;
    TrendChartView* m_view = nullptr;
};

} // namespace km
