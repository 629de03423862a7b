// SPDX-License-Identifier: GPL-3.0-or-later
#include "trendmath.h"

#include <cmath>

namespace km::trend {

// In time mode a point without msecs has no x and is skipped by the callers here.
std::optional<double> xOf(const Point& p, XMode mode) {
    if (mode == XMode::Reading) return p.index;
    if (p.msecs) return static_cast<double>(*p.msecs);
    return std::nullopt;
}

Slice selectRange(const std::vector<Point>& points, XMode mode, bool sorted, double x0, double x1,
                  double yScale) {
    size_t begin = 0;
    // A sorted search reads every point's x unchecked, so each point needs an x in this mode, in
    // ascending order.
    if (sorted) {
        const auto it = std::lower_bound(points.begin(), points.end(), x0,
                                         [&](const Point& p, double x) { return *xOf(p, mode) < x; });
        begin = static_cast<size_t>(it - points.begin());
        // Steps back one point so the point just left of x0 is visited and can lead the line in
        // from the window's edge.
        if (begin > 0) --begin;
    }
    Slice out;
    std::optional<QPointF> prev;
    bool prevInside = false;
    for (size_t i = begin; i < points.size(); ++i) {
        const auto x = xOf(points[i], mode);
        if (!x) continue;
        const QPointF q(*x, points[i].ohms * yScale);
        const bool inside = *x >= x0 && *x <= x1;
        if (inside) {
            // The outside neighbours are drawn but only inside points feed ys, so the y range fits
            // the visible window alone.
            if (prev && !prevInside) out.points.push_back(*prev);
            out.points.push_back(q);
            out.ys.add(q.y());
        } else if (prevInside) {
            out.points.push_back(q);
            // In sorted order no later point can be inside again; unsorted input keeps scanning
            // and may re-enter.
            if (sorted) break;
        }
        prev = q;
        prevInside = inside;
    }
    return out;
}

QList<QPointF> thinned(QList<QPointF> in, int budget) {
    if (in.size() <= budget) return in;
    // Each run gives its minimum and maximum in index order. For example, 1000 points with a
    // budget of 100 give 50 runs of 20 and at most 100 points.
    const qsizetype runs = budget / 2;
    const qsizetype per = (in.size() + runs - 1) / runs;
    QList<QPointF> thin;
    thin.reserve(2 * runs + 2);
    for (qsizetype start = 0; start < in.size(); start += per) {
        const qsizetype end = std::min(in.size(), start + per);
        qsizetype lo = start, hi = start;
        for (qsizetype k = start + 1; k < end; ++k) {
            if (in[k].y() < in[lo].y()) lo = k;
            if (in[k].y() > in[hi].y()) hi = k;
        }
        thin.push_back(in[std::min(lo, hi)]);
        if (lo != hi) thin.push_back(in[std::max(lo, hi)]);
    }
    return thin;
}

double yScaleFor(double largestMagnitude) {
    const double m = std::abs(largestMagnitude);
    // 0.0123 Ohm gives 1e3, drawn in mOhm; 1500 gives 1e-3, drawn in KOhm.
    return m == 0 ? 1.0 : m < 1.0 ? 1e3 : m >= 1000.0 ? 1e-3 : 1.0;
}

QString yUnitFor(double yScale) {
    return yScale > 1 ? QStringLiteral("mOhm") : yScale < 1 ? QStringLiteral("KOhm") : QStringLiteral("Ohm");
}

double niceStep(double span, int target) {
    if (!(span > 0) || !std::isfinite(span)) return 1;
    const double raw = span / std::max(1, target);
    const double base = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * base >= raw * (1 - 1e-9)) return m * base;
    return 10 * base;
}

NiceAxis niceAxis(double lo, double hi, int target) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) return {};
    if (hi < lo) std::swap(lo, hi);
    // Decided before padding and rounding, so an axis for non-negative data never drops below
    // zero.
    const bool nonNegative = lo >= 0;
    if (hi == lo) {
        const double pad = lo != 0 ? std::abs(lo) * 0.01 : 1;
        lo -= pad;
        hi += pad;
    }
    NiceAxis a;
    a.step = niceStep(hi - lo, target);
    // The epsilon keeps exact multiples in place: 0.3 / 0.1 is 2.9999999999999996, which would
    // otherwise floor to 2 and widen the axis by one step.
    a.lo = std::floor(lo / a.step + 1e-9) * a.step;
    a.hi = std::ceil(hi / a.step - 1e-9) * a.step;
    if (nonNegative && a.lo < 0) a.lo = 0;
    return a;
}

int NiceAxis::ticks() const {
    // A default axis with no step still reports two ticks.
    return step > 0 ? int(std::llround((hi - lo) / step)) + 1 : 2;
}

double niceTimeStep(double spanMs, int target) {
    static constexpr double kSteps[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                                        600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
    // Steps run in seconds up to a day, then whole days. A one-hour span with a target of 6 gives
    // raw 600 s and a step of 600000 ms.
    const double raw = spanMs / 1000.0 / std::max(1, target);
    for (double s : kSteps)
        if (s >= raw) return s * 1000.0;
    return std::ceil(raw / 86400.0) * 86400.0 * 1000.0;
}

int decimalsForStep(double step) {
    if (!(step > 0)) return 0;
    // A step of 0.05 gives 2 decimals, 0.1 gives 1 and 5 gives 0; the epsilon stops 0.1 from
    // rounding up to 2.
    return std::max(0, int(std::ceil(-std::log10(step) - 1e-9)));
}

std::pair<double, double> paddedYRange(const Extent& ys) {
    if (!ys.any) return {0, 1};
    const double span = ys.hi - ys.lo;
    // Pads by 5% of the span; a flat range pads by 1% of its value, or 1e-3 at zero.
    const double pad = span > 0 ? span * 0.05 : (std::abs(ys.lo) > 0 ? std::abs(ys.lo) * 0.01 : 1e-3);
    return {ys.lo - pad, ys.hi + pad};
}

bool yRangeStillFits(double curLo, double curHi, double y0, double y1) {
    // The current range is kept while it covers the data and the data fills more than half of it.
    // This stops rescaling on every new point.
    return curLo <= y0 && curHi >= y1 && (y1 - y0) > 0.5 * (curHi - curLo);
}

std::pair<double, double> xRangeToShow(const Extent& xs, double followWidth, bool timeAxis, double nowMsecs) {
    if (xs.any) {
        const double x1 = xs.hi;
        // With a follow width only the newest part is shown: xs 0..500 with a width of 100 gives
        // 400..500.
        const double x0 = followWidth > 0 ? std::max(xs.lo, xs.hi - followWidth) : xs.lo;
        // A single point would give zero width, so the range is widened by one second or one
        // reading.
        if (x1 <= x0) return {x0, x0 + (timeAxis ? 1000.0 : 1.0)};
        return {x0, x1};
    }
    if (timeAxis) return {nowMsecs - 60000.0, nowMsecs};
    return {0, 1};
}

} // namespace km::trend
