// SPDX-License-Identifier: GPL-3.0-or-later
#include "trendchart.h"

#include "trendaxes.h"
#include "trendchartview.h"

#include <QChart>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QLineSeries>
#include <QValueAxis>

namespace km {

namespace {

// The count is of points after thinning, and a plot of exactly 100 still gets markers.
constexpr int kMarkersUpTo = 100; // below this many points, mark each one

} // namespace

// The chart is made without a parent: the view built at the end takes it. Series and axes are
// parented to the chart and are added to it before attachAxis, which needs both in the chart.
TrendChart::TrendChart(QWidget* parent) : m_chart(new QChart) {
    m_chart->legend()->hide();
    m_chart->setMargins(QMargins(4, 4, 4, 4));
    m_line = new QLineSeries(m_chart);
    m_line->setName(QStringLiteral("MainValue"));
    m_chart->addSeries(m_line);
    m_yAxis = new QValueAxis(m_chart);
    m_yAxis->setTitleText(QStringLiteral("Ohm"));
    m_yAxis->setLabelFormat(QStringLiteral("%.5g"));
    m_chart->addAxis(m_yAxis, Qt::AlignLeft);
    m_line->attachAxis(m_yAxis);
    // The user's limits as lines across the plot.
    for (QLineSeries** line : {&m_lo, &m_hi}) {
        *line = new QLineSeries(m_chart);
        (*line)->setName(line == &m_lo ? QStringLiteral("LO") : QStringLiteral("HI"));
        (*line)->setPen(QPen(QColor(0xd0, 0x20, 0x20), 1.5, Qt::DashLine));
        m_chart->addSeries(*line);
        (*line)->attachAxis(m_yAxis);
    }
    m_view = new TrendChartView(m_chart, parent);
}

int TrendChart::plottedPoints() const {
    return static_cast<int>(m_line->count());
}

void TrendChart::setXMode(trend::XMode mode) {
    // m_mode starts as Time, so the empty-axes test lets the first call with Time still build an
    // axis.
    if (mode == m_mode && !m_chart->axes(Qt::Horizontal).isEmpty()) return;
    m_mode = mode;
    // Every horizontal axis is removed and deleted, so only the new one stays attached.
    for (QAbstractAxis* old : m_chart->axes(Qt::Horizontal)) {
        m_chart->removeAxis(old);
        delete old;
    }
    QAbstractAxis* x = makeXAxis(mode, m_chart);
    // Exactly one of these two is non-null, and shownRange and setXRange branch on which.
    m_indexAxis = qobject_cast<QValueAxis*>(x);
    m_timeAxis = qobject_cast<QDateTimeAxis*>(x);
    m_chart->addAxis(x, Qt::AlignBottom);
    // The limit lines take the same x axis so they span the readings' scale.
    for (QLineSeries* line : {m_line, m_lo, m_hi})
        line->attachAxis(x);
}

trend::Extent TrendChart::plot(const std::vector<trend::Point>& points, bool sorted, double x0, double x1,
                               double yScale) {
    trend::Slice slice = trend::selectRange(points, m_mode, sorted, x0, x1, yScale);
    const QList<QPointF> shown = trend::thinned(std::move(slice.points), kPlotBudget);
    m_line->replace(shown);
    // Markers are chosen by the number of points actually drawn, not by how many are in range.
    m_line->setPointsVisible(shown.size() <= kMarkersUpTo);
    // The extent comes from the slice before thinning.
    return slice.ys;
}

std::pair<double, double> TrendChart::shownRange() const {
    if (m_indexAxis) return {m_indexAxis->min(), m_indexAxis->max()};
    if (m_timeAxis)
        return {static_cast<double>(m_timeAxis->min().toMSecsSinceEpoch()),
                static_cast<double>(m_timeAxis->max().toMSecsSinceEpoch())};
    // {0, 0} when no x axis exists yet, before the first setXMode.
    return {0, 0};
}

void TrendChart::setXRange(double x0, double x1) {
    // Reading numbers are whole, so the step is never below 1.
    if (m_indexAxis) setAxisRange(*m_indexAxis, x0, x1, std::max(1.0, trend::niceStep(x1 - x0, 8)));
    if (m_timeAxis) setTimeRange(*m_timeAxis, x0, x1);
}

void TrendChart::roundTicks() {
    setRoundTicks(*m_yAxis, 6, true);
    if (m_indexAxis) setRoundTicks(*m_indexAxis, 8, false);
}

void TrendChart::showLimits(const Limits& limits, double yScale) {
    const auto [x0, x1] = shownRange();
    // Each limit becomes a two-point line across the x range shown at value * yScale, for example
    // lo 1.5 with yScale 1000 plots at 1500. An unset limit clears its line. The line has to be
    // redrawn after the x range changes.
    for (auto [line, v] : {std::pair{m_lo, limits.lo}, std::pair{m_hi, limits.hi}}) {
        if (!v) {
            line->clear();
            continue;
        }
        const double y = *v * yScale;
        line->replace(QList<QPointF>{{x0, y}, {x1, y}});
    }
}

void TrendChart::setYTitle(const QString& unit) {
    m_yAxis->setTitleText(unit);
}

} // namespace km
