// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The SPC pictures, painted with QPainter into any rectangle, so the window, a saved
// image and the printed report draw the same: the histogram of the readings with the
// limits and a fitted normal curve, and the individuals and moving-range (I-MR) chart
// with its centre lines, control limits and the points that break a run rule marked
// (moving ranges above their UCL too). The I-MR chart's x is the table row, so a row
// without a value leaves a gap.
// Axes step at 1, 2, 5 x 10^n and read in one engineering unit.

#include "spcsummary.h"

#include <QFont>
#include <QRectF>

#include <optional>
#include <vector>

class QPainter;

namespace km::spcplot {

struct Bins {
    double lo = 0, width = 1;
    std::vector<std::int64_t> counts;
};
// Round-width bins (about the square root of n of them, 5 to 60) that take in every
// value and both limits. With the display's step (resolution), the width is a whole number
// of steps and the edges lie half a step off the values, so no bin is left empty by the
// display's rounding alone.
Bins histogramBins(const std::vector<double>& values, const Limits& limits,
                   std::optional<double> resolution = std::nullopt);

void paintHistogram(QPainter& p, const QRectF& area, const SpcSnapshot& s, const EngineeringUnit& unit,
                    const QFont& font);
void paintImr(QPainter& p, const QRectF& area, const SpcSnapshot& s, const EngineeringUnit& unit,
              const QFont& font);

} // namespace km::spcplot
