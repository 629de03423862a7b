// SPDX-License-Identifier: GPL-3.0-or-later
#include "trendchartview.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace km {

namespace {

// Two notches forward give 0.8 * 0.8 = 0.64 of the view.
constexpr double kWheelZoomStep = 0.8; // view size per wheel notch
constexpr int kKeyPanPixels = 20;

} // namespace

TrendChartView::TrendChartView(QChart* chart, QWidget* parent) : QChartView(chart, parent) {
    setRubberBand(QChartView::RectangleRubberBand);
    setRenderHint(QPainter::Antialiasing);
    setFocusPolicy(Qt::StrongFocus);
}

void TrendChartView::wheelEvent(QWheelEvent* e) {
    // A burst of wheel movement zooms a few steps at a time: the axis's ticks follow each step.
    const double notches = std::clamp(e->angleDelta().y() / 120.0, -4.0, 4.0);
    // Without vertical movement (a horizontal wheel) the base class handles the event.
    if (notches == 0) {
        QChartView::wheelEvent(e);
        return;
    }
    const double f = std::pow(kWheelZoomStep, notches);
    const QRectF area = chart()->plotArea();
    // The cursor is mapped from view to chart coordinates. Outside the plot area the zoom is about
    // its centre.
    QPointF c = chart()->mapFromScene(mapToScene(e->position().toPoint()));
    if (!area.contains(c)) c = area.center();
    // keep the point under the cursor where it is
    chart()->zoomIn(QRectF(c.x() - (c.x() - area.left()) * f, c.y() - (c.y() - area.top()) * f,
                           area.width() * f, area.height() * f));
    moved();
    e->accept();
}

void TrendChartView::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::MiddleButton ||
        (e->button() == Qt::LeftButton && (e->modifiers() & Qt::ShiftModifier))) {
        m_panning = true;
        m_last = e->position();
        setCursor(Qt::ClosedHandCursor);
        e->accept();
        return;
    }
    QChartView::mousePressEvent(e);
}

void TrendChartView::mouseMoveEvent(QMouseEvent* e) {
    if (m_panning) {
        // m_last is moved on at each event, so each scroll is only the step since the previous
        // event.
        const QPointF d = e->position() - m_last;
        m_last = e->position();
        chart()->scroll(-d.x(), d.y());
        moved();
        e->accept();
        return;
    }
    QChartView::mouseMoveEvent(e);
}

void TrendChartView::mouseReleaseEvent(QMouseEvent* e) {
    if (m_panning) {
        m_panning = false;
        unsetCursor();
        e->accept();
        return;
    }
    QChartView::mouseReleaseEvent(e);
    // After a rubber-band zoom or a right-click zoom out by the base class, the owner is told. A
    // plain click is reported as well.
    moved();
}

void TrendChartView::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
    case Qt::Key_Left:
        chart()->scroll(-kKeyPanPixels, 0);
        break;
    case Qt::Key_Right:
        chart()->scroll(kKeyPanPixels, 0);
        break;
    case Qt::Key_Up:
        chart()->scroll(0, kKeyPanPixels);
        break;
    case Qt::Key_Down:
        chart()->scroll(0, -kKeyPanPixels);
        break;
    case Qt::Key_Plus:
        chart()->zoomIn();
        break;
    case Qt::Key_Minus:
        chart()->zoomOut();
        break;
    // Keys not handled here are not reported as moves.
    default:
        QChartView::keyPressEvent(e);
        return;
    }
    moved();
    e->accept();
}

} // namespace km
