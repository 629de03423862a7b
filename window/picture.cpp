// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture.h"

#include <QImage>
#include <QPainter>

namespace km {

TPicture::TPicture(const QString& svgPath, QWidget* parent) : QWidget(parent), m_renderer(svgPath) {
    // Lets the parent show through wherever the artwork is transparent.
    setAttribute(Qt::WA_TranslucentBackground);
}

void TPicture::setTint(const QColor& color) {
    // An unchanged value returns before update(), so repeated calls schedule no repaint.
    if (m_tint == color) return;
    m_tint = color;
    update();
}

void TPicture::setOpacity(qreal opacity) {
    if (m_opacity == opacity) return;
    m_opacity = opacity;
    update();
}

void TPicture::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(m_opacity);
    // An invalid tint, as a default QColor is, draws the artwork in its own colours.
    if (!m_tint.isValid()) {
        m_renderer.render(&p, QRectF(rect()));
        return;
    }
    // The artwork's shape in the tint: rendered at the device's pixel ratio so HiDPI stays sharp.
    const qreal dpr = devicePixelRatioF();
    // A 100×40 widget at ratio 1.5 gives a 150×60 image. setDevicePixelRatio keeps painting in
    // widget coordinates.
    QImage shape(size() * dpr, QImage::Format_ARGB32_Premultiplied);
    shape.setDevicePixelRatio(dpr);
    shape.fill(Qt::transparent);
    QPainter s(&shape);
    s.setRenderHint(QPainter::Antialiasing);
    m_renderer.render(&s, QRectF(rect()));
    // SourceIn keeps the fill only where the artwork has alpha, so drawn pixels take the tint
    // while transparent ones stay transparent.
    s.setCompositionMode(QPainter::CompositionMode_SourceIn);
    s.fillRect(rect(), m_tint);
    s.end();
    // The outer painter's opacity applies to the tinted image too.
    p.drawImage(QPointF(0, 0), shape);
}

} // namespace km
