// SPDX-License-Identifier: GPL-3.0-or-later
#include "spccharts.h"

#include "spcplot.h"

#include <QPainter>

namespace km {

SpcChartWidget::SpcChartWidget(Kind kind, QWidget* parent) : QWidget(parent), m_kind(kind) {
    setMinimumSize(320, 220);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
}

// Takes both arguments by value and moves them in; update() schedules the repaint.
void SpcChartWidget::setSnapshot(SpcSnapshot snapshot, EngineeringUnit unit) {
    m_snapshot = std::move(snapshot);
    m_unit = std::move(unit);
    update();
}

void SpcChartWidget::paintInto(QPainter& painter, const QRectF& area) const {
    // Histogram uses paintHistogram; every other kind uses paintImr. Both draw with the widget's
    // font.
    if (m_kind == Kind::Histogram)
        spcplot::paintHistogram(painter, area, m_snapshot, m_unit, font());
    else
        spcplot::paintImr(painter, area, m_snapshot, m_unit, font());
}

void SpcChartWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Fills white whatever the palette says, then draws with a 4 px inset on each side.
    p.fillRect(rect(), Qt::white);
    paintInto(p, QRectF(rect()).adjusted(4, 4, -4, -4));
}

} // namespace km
