/*
 * Draws an SVG file over a translucent widget, stretched to the widget's whole rectangle with
 * antialiasing.
 */
#include "picture.h"

#include <QPainter>

namespace km {

TPicture::TPicture(const QString& svgPath, QWidget* parent) : QWidget(parent), FRenderer(svgPath) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void TPicture::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    FRenderer.render(&p, QRectF(rect()));
}

} // namespace km
