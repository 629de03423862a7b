// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The trend plot's axes: ranges and round tick steps set so that Qt Charts never lays out
// more ticks than the old or the new range make, and time axes that tick at round times.

#include "trendmath.h"

class QAbstractAxis;
class QChart;
class QDateTimeAxis;
class QValueAxis;

namespace km {

// Sets a value axis's range and its dynamic tick step in the order that never lays out more
// ticks than the old or the new range and step make (nothing for an empty or endless range).
void setAxisRange(QValueAxis& axis, double lo, double hi, double step);
// Ticks at a round step for about target intervals; labels: with just the decimals it needs.
void setRoundTicks(QValueAxis& axis, int target, bool labels);
// [x0, x1] in ms since the epoch, widened to whole steps of local time so every tick reads a
// round time; dates shown once the range spans more than a day.
void setTimeRange(QDateTimeAxis& axis, double x0, double x1);
// The x axis for the mode: "Time" (a date-time axis) or "Reading" (the reading's number).
QAbstractAxis* makeXAxis(trend::XMode mode, QChart* chart);

} // namespace km
