// SPDX-License-Identifier: GPL-3.0-or-later
#include "trendaxes.h"

#include <QChart>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace km {

void setAxisRange(QValueAxis& axis, double lo, double hi, double step) {
    if (!(hi > lo) || !(step > 0) || !std::isfinite(lo) || !std::isfinite(hi)) return;
    // Dynamic ticks are laid out at every change: a range much wider than the step in force
    // would be millions of them. A coarser step goes first, a finer one after the range, so
    // no state in between has more ticks than the old or the new.
    axis.setTickType(QValueAxis::TicksDynamic);
    axis.setTickAnchor(0);
    const bool coarser = step > axis.tickInterval();
    if (coarser) axis.setTickInterval(step);
    axis.setRange(lo, hi);
    if (!coarser) axis.setTickInterval(step);
}

void setRoundTicks(QValueAxis& axis, int target, bool labels) {
    double step = trend::niceStep(axis.max() - axis.min(), target);
    if (!labels) step = std::max(1.0, step); // readings are counted whole
    axis.setTickType(QValueAxis::TicksDynamic);
    axis.setTickAnchor(0);
    axis.setTickInterval(step);
    if (labels) axis.setLabelFormat(QStringLiteral("%.%1f").arg(trend::decimalsForStep(step)));
}

void setTimeRange(QDateTimeAxis& axis, double x0, double x1) {
    const double step = trend::niceTimeStep(x1 - x0, 6);
    const double offset = 1000.0 * QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(x0)).offsetFromUtc();
    x0 = std::floor((x0 + offset) / step) * step - offset;
    x1 = std::ceil((x1 + offset) / step) * step - offset;
    if (x1 <= x0) x1 = x0 + step;
    axis.setTickCount(std::clamp(int(std::llround((x1 - x0) / step)) + 1, 2, 13));
    axis.setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(x0)),
                  QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(x1)));
    const bool days = x1 - x0 > 24.0 * 3600 * 1000;
    axis.setFormat(days ? QStringLiteral("MM-dd hh:mm") : QStringLiteral("hh:mm:ss"));
}

QAbstractAxis* makeXAxis(trend::XMode mode, QChart* chart) {
    if (mode == trend::XMode::Time) {
        auto* time = new QDateTimeAxis(chart);
        time->setTitleText(QStringLiteral("Time"));
        time->setFormat(QStringLiteral("hh:mm:ss"));
        time->setTickCount(6);
        return time;
    }
    auto* index = new QValueAxis(chart);
    index->setTitleText(QStringLiteral("Reading"));
    index->setLabelFormat(QStringLiteral("%.0f"));
    return index;
}

} // namespace km
