// SPDX-License-Identifier: GPL-3.0-or-later
#include "statuslabel.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>

namespace km {

StatusLabel::StatusLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

void StatusLabel::setAlert(bool alert) {
    if (m_alert == alert) return;
    m_alert = alert;
    applyAlert();
}

void StatusLabel::applyAlert() {
    // setFont and setPalette both send change events back into changeEvent, which would re-enter
    // mid-update.
    if (m_restyling) return; // our own palette change coming back
    m_restyling = true;
    QFont f = font();
    f.setBold(m_alert);
    setFont(f);
    if (m_alert) {
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText, AlertColor(pal));
        setPalette(pal);
    } else {
        setPalette(QPalette()); // the inherited colours again
    }
    m_restyling = false;
}

// A new parent also brings a different inherited palette, so the alert colour is chosen again for
// it.
void StatusLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // A new desktop palette: the alert colour is chosen again for it.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::PaletteChange) applyAlert();
}

void StatusLabel::paintEvent(QPaintEvent* event) {
    const QRect r = contentsRect();
    const QString whole = text();
    // Text that fits is painted by QLabel as usual. Otherwise it is cut with "…" to the contents
    // width and drawn with the label's alignment, palette and enabled state.
    if (fontMetrics().horizontalAdvance(whole) <= r.width()) return QLabel::paintEvent(event);
    QPainter p(this);
    const QString cut = fontMetrics().elidedText(whole, Qt::ElideRight, r.width());
    style()->drawItemText(&p, r, int(alignment()), palette(), isEnabled(), cut, foregroundRole());
}

QColor AlertColor(const QPalette& palette) {
    // Window lightness below 128 (of 0–255) counts as dark. A lightness of 40 gives the light red
    // (255,120,120); a white window (255) gives the dark red (176,0,0).
    return palette.color(QPalette::Window).lightness() < 128 ? QColor(255, 120, 120) : QColor(176, 0, 0);
}

} // namespace km
