// SPDX-License-Identifier: GPL-3.0-or-later
#include "spcplot.h"

#include "trendmath.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace km::spcplot {

namespace {

const QColor kData(0x1f, 0x5f, 0xbf);
const QColor kLimit(0xd0, 0x20, 0x20);
const QColor kControl(0xe0, 0x80, 0x00);
const QColor kCentre(0x20, 0x90, 0x40);

// A plot frame: the value-to-pixel mapping and its axes.
struct Frame {
    QRectF r;
    double x0, x1, y0, y1;
    double px(double x) const { return r.left() + (x - x0) / (x1 - x0) * r.width(); }
    double py(double y) const { return r.bottom() - (y - y0) / (y1 - y0) * r.height(); }
};

QString tickText(double v, double step) {
    const double shown = std::abs(v) < step * 1e-6 ? 0.0 : v;
    return QString::number(shown, 'f', trend::decimalsForStep(step));
}

void drawYAxis(QPainter& p, const Frame& f, const trend::NiceAxis& a) {
    const QFontMetricsF fm(p.font());
    p.setPen(QPen(Qt::lightGray, 0));
    for (int i = 0; i < a.ticks(); ++i) {
        const double v = a.lo + i * a.step;
        const double y = f.py(v);
        p.setPen(QPen(QColor(0xe0, 0xe0, 0xe0), 0));
        p.drawLine(QPointF(f.r.left(), y), QPointF(f.r.right(), y));
        p.setPen(Qt::black);
        const QString t = tickText(v, a.step);
        p.drawText(QRectF(f.r.left() - fm.horizontalAdvance(t) - 4 - 200, y - fm.height() / 2,
                          200 + fm.horizontalAdvance(t), fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, t);
    }
}

void drawXAxis(QPainter& p, const Frame& f, const trend::NiceAxis& a) {
    const QFontMetricsF fm(p.font());
    for (int i = 0; i < a.ticks(); ++i) {
        const double v = a.lo + i * a.step;
        if (v < f.x0 - 1e-9 * a.step || v > f.x1 + 1e-9 * a.step) continue;
        const double x = f.px(v);
        p.setPen(QPen(QColor(0xe0, 0xe0, 0xe0), 0));
        p.drawLine(QPointF(x, f.r.top()), QPointF(x, f.r.bottom()));
        p.setPen(Qt::black);
        const QString t = tickText(v, a.step);
        const double w = fm.horizontalAdvance(t);
        p.drawText(QRectF(x - w / 2 - 2, f.r.bottom() + 2, w + 4, fm.height()), Qt::AlignCenter, t);
    }
}

// The place nearest `at` for a label of height h that keeps 0.9 h off every label taken: `at`, or
// a label's height above or below one taken. Pushing off one label at a time can swing forever
// between two labels less than two heights apart.
double freePlace(double at, const std::vector<double>& taken, double h) {
    const auto free = [&](double y) {
        return std::none_of(taken.begin(), taken.end(), [&](double t) { return std::abs(t - y) < h * 0.9; });
    };
    if (free(at)) return at;
    std::optional<double> best;
    for (double t : taken)
        for (double y : {t - h, t + h})
            if (free(y) && (!best || std::abs(y - at) < std::abs(*best - at))) best = y;
    return *best; // the label above the topmost one taken is always free
}

// A horizontal line across the frame with its label at the right end, moved off the labels
// already there (a control limit close to a user's limit).
void hLine(QPainter& p, const Frame& f, double y, const QColor& c, Qt::PenStyle style, const QString& label,
           std::vector<double>* taken = nullptr) {
    const double slack = (f.y1 - f.y0) * 1e-9; // a limit on the axis's end is still in view
    if (y < f.y0 - slack || y > f.y1 + slack) return;
    p.setPen(QPen(c, 0, style));
    p.drawLine(QPointF(f.r.left(), f.py(y)), QPointF(f.r.right(), f.py(y)));
    const QFontMetricsF fm(p.font());
    double at = f.py(y);
    if (taken) {
        at = freePlace(at, *taken, fm.height());
        taken->push_back(at);
    }
    p.drawText(QPointF(f.r.right() + 3, at + fm.ascent() / 2 - 1), label);
}

// A vertical line with its label above the frame, kept within the frame's width and moved
// up a line when it would overprint a label already there.
void vLine(QPainter& p, const Frame& f, double x, const QColor& c, Qt::PenStyle style, const QString& label,
           std::vector<QRectF>* taken = nullptr) {
    const double slack = (f.x1 - f.x0) * 1e-9;
    if (x < f.x0 - slack || x > f.x1 + slack) return;
    p.setPen(QPen(c, 0, style));
    p.drawLine(QPointF(f.px(x), f.r.top()), QPointF(f.px(x), f.r.bottom()));
    const QFontMetricsF fm(p.font());
    const double w = fm.horizontalAdvance(label);
    const double left = std::clamp(f.px(x) - w / 2, f.r.left(), std::max(f.r.left(), f.r.right() - w));
    QRectF box(left, f.r.top() - 3 - fm.ascent(), w, fm.height());
    if (taken) {
        for (bool moved = true; moved;) {
            moved = false;
            for (const QRectF& t : *taken)
                if (t.intersects(box.adjusted(-2, 0, 2, 0))) {
                    box.moveTop(t.top() - fm.height());
                    moved = true;
                }
        }
        taken->push_back(box);
    }
    p.drawText(QPointF(box.left(), box.top() + fm.ascent()), label);
}

void title(QPainter& p, const QRectF& area, const QString& text) {
    QFont bold = p.font();
    bold.setBold(true);
    p.save();
    p.setFont(bold);
    p.setPen(Qt::black);
    p.drawText(area, Qt::AlignLeft | Qt::AlignTop, text);
    p.restore();
}

QRectF inner(QPainter& p, const QRectF& area, bool xLabels) {
    const QFontMetricsF fm(p.font());
    const double left = fm.horizontalAdvance(QStringLiteral("-0000.000")) + 6;
    const double right = fm.horizontalAdvance(QStringLiteral("UCL")) + 8;
    const double top = fm.height() * 3.4; // the title and two rows of line labels
    const double bottom = xLabels ? fm.height() * 2.6 : 6;
    if (area.width() <= left + right + 10 || area.height() <= top + bottom + 10) return area;
    return area.adjusted(left, top, -right, -bottom);
}

// Points to draw for a long series: each pixel column keeps its lowest and highest point.
QList<QPointF> thin(const QList<QPointF>& pts, double widthPx) {
    return trend::thinned(pts, std::max(2, int(widthPx) * 2));
}

// The I-MR chart's x: each value's table row, so rows without a value leave gaps where they were.
struct RowAxis {
    const SpcSnapshot& s;
    double xLo = 1, xHi = 1;
    explicit RowAxis(const SpcSnapshot& snapshot) : s(snapshot) {
        xHi = s.valueRows.empty() ? double(s.values.size())
                                  : double(std::max<qsizetype>(s.rows, s.valueRows.back() + 1));
    }
    double row(std::size_t i) const {
        return i < s.valueRows.size() ? double(s.valueRows[i] + 1) : double(i + 1);
    }
    // Whether value i stands in the row after value i - 1's.
    bool follows(std::size_t i) const {
        return i > 0 && (i >= s.valueRows.size() || s.valueRows[i] == s.valueRows[i - 1] + 1);
    }
};

// A polyline per run of values in rows that follow each other; pts[j] is value first + j's point.
void drawRuns(QPainter& p, const RowAxis& x, const QList<QPointF>& pts, std::size_t first, double width) {
    QList<QPointF> run;
    for (qsizetype j = 0; j < pts.size(); ++j) {
        if (j > 0 && !x.follows(first + std::size_t(j))) {
            if (run.size() == 1) p.drawPoint(run.front());
            p.drawPolyline(thin(run, width));
            run.clear();
        }
        run.append(pts[j]);
    }
    if (run.size() == 1) p.drawPoint(run.front());
    p.drawPolyline(thin(run, width));
}

// A red dot on each point whose value is marked; pts[j] is value first + j's point.
void drawMarks(QPainter& p, const QList<QPointF>& pts, const std::vector<std::uint8_t>& marked,
               std::size_t first, double dot) {
    p.setPen(Qt::NoPen);
    p.setBrush(kLimit);
    for (std::size_t i = first; i < first + std::size_t(pts.size()) && i < marked.size(); ++i)
        if (marked[i]) p.drawEllipse(pts[qsizetype(i - first)], dot, dot);
    p.setBrush(Qt::NoBrush);
}

// The values, their centre line, control limits and the user's limits, the points that break a
// run rule and a note where the control limits mean nothing.
void paintIndividuals(QPainter& p, const QRectF& r, const SpcSnapshot& s, const RowAxis& x,
                      const trend::NiceAxis& xa, double k, double dot) {
    const SpcFigures& f = s.figures;
    double lo = *f.min, hi = *f.max;
    for (const auto& v : {f.iLcl, f.iUcl, f.limits.lo, f.limits.hi})
        if (v) {
            lo = std::min(lo, *v);
            hi = std::max(hi, *v);
        }
    if (*f.min >= 0) lo = std::max(lo, 0.0); // no negative axis for readings that are not
    const trend::NiceAxis ya = trend::niceAxis(lo * k, hi * k, 5);
    const Frame fi{r, x.xLo, x.xHi, ya.lo, ya.hi};
    drawYAxis(p, fi, ya);
    drawXAxis(p, fi, xa);
    QList<QPointF> pts;
    pts.reserve(qsizetype(s.values.size()));
    for (std::size_t i = 0; i < s.values.size(); ++i)
        pts.append(QPointF(fi.px(x.row(i)), fi.py(s.values[i] * k)));
    p.setPen(QPen(kData, 0));
    drawRuns(p, x, pts, 0, r.width());
    std::vector<double> taken;
    hLine(p, fi, *f.mean * k, kCentre, Qt::SolidLine, QStringLiteral("X\u0304"), &taken);
    if (f.iUcl) hLine(p, fi, *f.iUcl * k, kControl, Qt::DashLine, QStringLiteral("UCL"), &taken);
    if (f.iLcl) hLine(p, fi, *f.iLcl * k, kControl, Qt::DashLine, QStringLiteral("LCL"), &taken);
    if (f.limits.lo) hLine(p, fi, *f.limits.lo * k, kLimit, Qt::DotLine, QStringLiteral("LO"), &taken);
    if (f.limits.hi) hLine(p, fi, *f.limits.hi * k, kLimit, Qt::DotLine, QStringLiteral("HI"), &taken);
    drawMarks(p, pts, s.flags, 0, dot);
    QString note;
    if (s.tooCoarse)
        note = QStringLiteral("Readings too coarse for control limits: marks not meaningful");
    else if (f.sigmaWithin && *f.sigmaWithin == 0)
        note = QStringLiteral("sigma 0: no control limits");
    if (note.isEmpty()) return;
    p.setPen(kLimit);
    p.drawText(r.adjusted(4, 2, -4, -2), Qt::AlignLeft | Qt::AlignTop, note);
}

// The moving ranges, each at the row of the value that ends it, their centre line and UCL, and
// the ranges above it marked as the run rules' points are.
void paintMovingRanges(QPainter& p, const QRectF& r, const SpcSnapshot& s, const RowAxis& x,
                       const trend::NiceAxis& xa, double k, double dot) {
    const SpcFigures& f = s.figures;
    const std::size_t n = s.values.size();
    double mrMax = *f.mrUcl;
    for (std::size_t i = 1; i < n; ++i)
        mrMax = std::max(mrMax, std::abs(s.values[i] - s.values[i - 1]));
    const trend::NiceAxis ma = trend::niceAxis(0, mrMax * k, 4);
    const Frame fm{r, x.xLo, x.xHi, ma.lo, ma.hi};
    drawYAxis(p, fm, ma);
    drawXAxis(p, fm, xa);
    QList<QPointF> mr;
    mr.reserve(qsizetype(n));
    for (std::size_t i = 1; i < n; ++i)
        mr.append(QPointF(fm.px(x.row(i)), fm.py(std::abs(s.values[i] - s.values[i - 1]) * k)));
    p.setPen(QPen(kData, 0));
    drawRuns(p, x, mr, 1, r.width());
    std::vector<double> taken;
    hLine(p, fm, *f.mrBar * k, kCentre, Qt::SolidLine, QStringLiteral("MR\u0304"), &taken);
    hLine(p, fm, *f.mrUcl * k, kControl, Qt::DashLine, QStringLiteral("UCL"), &taken);
    drawMarks(p, mr, s.mrAbove, 1, dot);
}

} // namespace

Bins histogramBins(const std::vector<double>& values, const Limits& limits,
                   std::optional<double> resolution) {
    Bins b;
    if (values.empty()) return b;
    double lo = *std::min_element(values.begin(), values.end());
    double hi = *std::max_element(values.begin(), values.end());
    if (limits.lo) lo = std::min(lo, *limits.lo);
    if (limits.hi) hi = std::max(hi, *limits.hi);
    const int want = std::clamp(int(std::ceil(std::sqrt(double(values.size())))), 5, 60);
    b.width = trend::niceStep(hi > lo ? hi - lo : std::max(std::abs(lo) * 0.01, 1e-12), want);
    const double r = resolution && *resolution > 0 ? *resolution : 0;
    if (r > 0 && (hi - lo) / r < 1e6) {
        b.width = std::max(1.0, std::ceil(b.width / r - 1e-9)) * r;
        b.lo = std::floor((lo + r / 2) / b.width) * b.width - r / 2;
    } else {
        b.lo = std::floor(lo / b.width) * b.width;
    }
    const auto n = std::size_t(std::floor((hi - b.lo) / b.width)) + 1;
    b.counts.assign(std::min<std::size_t>(n, 1000), 0);
    for (double v : values) {
        auto i = std::size_t(std::max(0.0, std::floor((v - b.lo) / b.width)));
        ++b.counts[std::min(i, b.counts.size() - 1)];
    }
    return b;
}

void paintHistogram(QPainter& p, const QRectF& area, const SpcSnapshot& s, const EngineeringUnit& unit,
                    const QFont& font) {
    p.save();
    p.setFont(font);
    p.setRenderHint(QPainter::Antialiasing);
    title(p, area, QStringLiteral("Histogram (%1)").arg(unit.name));
    const SpcFigures& f = s.figures;
    const QRectF r = inner(p, area, true);
    p.setPen(QPen(Qt::black, 0));
    p.drawRect(r);
    if (s.values.empty()) {
        p.drawText(r, Qt::AlignCenter, QStringLiteral("no readings with a value"));
        p.restore();
        return;
    }
    const Bins b = histogramBins(s.values, f.limits, s.resolution);
    const double binsHi = b.lo + b.width * double(b.counts.size());
    const double k = unit.factor;
    // The fitted curve's peak may stand above the tallest bar.
    double top = double(*std::max_element(b.counts.begin(), b.counts.end()));
    const bool curve = f.mean && f.stdDev && *f.stdDev > 0;
    if (curve) top = std::max(top, double(f.n) * b.width / (*f.stdDev * std::sqrt(2 * std::numbers::pi)));
    const trend::NiceAxis xa = trend::niceAxis(b.lo * k, binsHi * k, 6);
    const trend::NiceAxis ya = trend::niceAxis(0, top * 1.08, 4);
    const Frame fr{r, std::min(xa.lo, b.lo * k), std::max(xa.hi, binsHi * k), 0, ya.hi};
    drawYAxis(p, fr, ya);
    drawXAxis(p, fr, xa);
    {
        // The count axis says what it counts, above its top tick.
        const QFontMetricsF fm(p.font());
        p.setPen(Qt::black);
        p.drawText(QRectF(area.left(), r.top() - fm.height() * 2.2, r.left() - area.left() - 4, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("count"));
    }
    p.setPen(QPen(kData.darker(130), 0));
    p.setBrush(kData.lighter(160));
    for (std::size_t i = 0; i < b.counts.size(); ++i) {
        if (b.counts[i] == 0) continue;
        const double x0 = (b.lo + b.width * double(i)) * k;
        const double y = double(b.counts[i]);
        p.drawRect(QRectF(QPointF(fr.px(x0), fr.py(y)), QPointF(fr.px(x0 + b.width * k), fr.py(0))));
    }
    p.setBrush(Qt::NoBrush);
    if (curve) {
        QPainterPath path;
        const double m = *f.mean, sd = *f.stdDev;
        const int steps = 200;
        for (int i = 0; i <= steps; ++i) {
            const double xv = fr.x0 + (fr.x1 - fr.x0) * i / steps; // in the unit
            const double z = (xv / k - m) / sd;
            const double y =
                double(f.n) * b.width * std::exp(-0.5 * z * z) / (sd * std::sqrt(2 * std::numbers::pi));
            const QPointF pt(fr.px(xv), fr.py(std::min(y, fr.y1)));
            i == 0 ? path.moveTo(pt) : path.lineTo(pt);
        }
        p.setPen(QPen(Qt::black, 0));
        p.drawPath(path);
    }
    std::vector<QRectF> labels;
    if (f.limits.lo) vLine(p, fr, *f.limits.lo * k, kLimit, Qt::SolidLine, QStringLiteral("LO"), &labels);
    if (f.limits.hi) vLine(p, fr, *f.limits.hi * k, kLimit, Qt::SolidLine, QStringLiteral("HI"), &labels);
    if (curve) vLine(p, fr, *f.mean * k, kCentre, Qt::DashLine, QStringLiteral("mean"), &labels);
    p.restore();
}

void paintImr(QPainter& p, const QRectF& area, const SpcSnapshot& s, const EngineeringUnit& unit,
              const QFont& font) {
    p.save();
    p.setFont(font);
    p.setRenderHint(QPainter::Antialiasing);
    const SpcFigures& f = s.figures;
    const QRectF iArea(area.left(), area.top(), area.width(), area.height() * 0.58);
    const QRectF mrArea(area.left(), iArea.bottom(), area.width(), area.height() - iArea.height());
    title(p, iArea, QStringLiteral("Individuals (%1)").arg(unit.name));
    title(p, mrArea, QStringLiteral("Moving range (%1)").arg(unit.name));
    const QRectF ri = inner(p, iArea, true);
    const QRectF rm = inner(p, mrArea, true);
    p.setPen(QPen(Qt::black, 0));
    p.drawRect(ri);
    p.drawRect(rm);
    if (s.values.size() < 2 || !f.mean || !f.mrBar) {
        p.drawText(ri, Qt::AlignCenter, QStringLiteral("needs two readings with a value"));
        p.restore();
        return;
    }
    const RowAxis x(s);
    const trend::NiceAxis xa = trend::niceAxis(x.xLo, x.xHi, 8);
    const double dot = std::max(2.0, QFontMetricsF(font).height() / 4);
    paintIndividuals(p, ri, s, x, xa, unit.factor, dot);
    paintMovingRanges(p, rm, s, x, xa, unit.factor, dot);
    p.restore();
}

} // namespace km::spcplot
