// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The trend plot's arithmetic, apart from any widget so it can be tested on its
// own: which logged points fall in a view, how a long run is thinned to a drawing
// budget, the y axis unit and how far the axes reach.

#include <QList>
#include <QPointF>
#include <QString>
#include <QtGlobal>
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace km::trend {

enum class XMode { Time, Reading };

struct Point {
    double index;                // reading number since the last reset, from 1
    std::optional<qint64> msecs; // logged time, when it could be read
    double ohms;
};

struct Extent {
    double lo = 0, hi = 0;
    bool any = false;
    void add(double x) {
        lo = any ? std::min(lo, x) : x;
        hi = any ? std::max(hi, x) : x;
        any = true;
    }
};

// Where a point sits on the x axis; a point without a readable time has no place
// on a time axis.
std::optional<double> xOf(const Point& p, XMode mode);

struct Slice {
    QList<QPointF> points; // x and the scaled y, in the order logged
    Extent ys;             // y extent of the points inside [x0, x1] only
};

// The points with x in [x0, x1], each run inside joined by the neighbour just
// outside it so lines reach the edges. sorted: every point has an x, ascending,
// which allows a bisection to the start and stopping after the range.
Slice selectRange(const std::vector<Point>& points, XMode mode, bool sorted, double x0, double x1,
                  double yScale);

// At most about budget points: each run is kept as its lowest and highest point,
// in the order they came, so spikes survive thinning. Shorter input is returned as is.
QList<QPointF> thinned(QList<QPointF> in, int budget);

// The factor that makes the axis read in mOhm, Ohm or KOhm, from the largest
// reading's magnitude, and the axis title for it.
double yScaleFor(double largestMagnitude);
QString yUnitFor(double yScale);

// The y range to show for points spanning ys: a little room above and below, and
// some height even when every point is equal.
std::pair<double, double> paddedYRange(const Extent& ys);

// A round step (1, 2 or 5 x 10^n) dividing span into about target intervals.
double niceStep(double span, int target);
// The axis range for [lo, hi] widened out to whole steps, and its step; never below zero
// when lo is not (a resistance axis does not run negative for readings that do not).
struct NiceAxis {
    double lo = 0, hi = 1, step = 0.2;
    int ticks() const; // tick marks from lo to hi inclusive
};
NiceAxis niceAxis(double lo, double hi, int target = 5);
// A round time step in ms (1, 2, 5, 10, 15, 30 s, 1, 2, 5, 10, 15, 30 min, 1, 2, 3, 6, 12 h,
// days) dividing spanMs into about target intervals.
double niceTimeStep(double spanMs, int target);
// Decimals that tell neighbouring ticks of this step apart ("0.05" -> 2, "20" -> 0).
int decimalsForStep(double step);

// Whether the axis [curLo, curHi] may stay for data needing [y0, y1]: it holds
// them and they fill more than half of it (every change redraws the whole line).
bool yRangeStillFits(double curLo, double curHi, double y0, double y1);

// The x range that shows all of xs, or with followWidth > 0 its newest stretch of
// that width. A range of no width is widened to a second (time axis) or one
// reading; without any points it is the minute before nowMsecs on a time axis,
// [0, 1] otherwise.
std::pair<double, double> xRangeToShow(const Extent& xs, double followWidth, bool timeAxis, double nowMsecs);

} // namespace km::trend
