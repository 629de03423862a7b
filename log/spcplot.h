#pragma once
// The SPC pictures, painted with QPainter into any rectangle, so the window, a saved
// image and the printed report draw the same: the histogram of the readings with the
// limits and a fitted normal curve, and the individuals and moving-range (I-MR) chart
// with its centre lines, control limits and the points that break a run rule marked.
// Axes step at 1, 2, 5 x 10^n and read in one engineering unit.

#include "spcsummary.h"

#include <QFont>
#include <QRectF>

#include <vector>

class QPainter;

namespace km::spcplot {

struct Bins {
    double lo = 0, width = 1;
    std::vector<std::int64_t> counts;
};
// Round-width bins (about the square root of n of them, 5 to 60) that take in every
// value and both limits.
Bins histogramBins(const std::vector<double>& values, const Limits& limits);

void paintHistogram(QPainter& p, const QRectF& area, const SpcSnapshot& s, const EngineeringUnit& unit,
                    const QFont& font);
void paintImr(QPainter& p, const QRectF& area, const SpcSnapshot& s, const EngineeringUnit& unit,
              const QFont& font);

} // namespace km::spcplot
