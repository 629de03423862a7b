// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A picture of the LCD panel: SVG artwork stretched over the widget.

#include <QColor>
#include <QSvgRenderer>
#include <QWidget>

namespace km {

class TPicture : public QWidget {
    Q_OBJECT
public:
    TPicture(const QString& svgPath, QWidget* parent);

    // Monochrome artwork drawn in this colour instead of its own (invalid: as drawn).
    void setTint(const QColor& color);
    QColor tint() const { return m_tint; }
    // Below 1: drawn faded, as a mark the meter no longer shows live.
    void setOpacity(qreal opacity);
    qreal opacity() const { return m_opacity; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QSvgRenderer m_renderer;
    QColor m_tint;
    qreal m_opacity = 1.0;
};

} // namespace km
