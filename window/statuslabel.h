// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A one-line status text (the window's status line, "Meter silent", the Autosave file).

#include <QLabel>

namespace km {

// Cut with an ellipsis when it does not fit its width, and, as an alert, bold in a red that
// reads on light and dark palettes alike.
class StatusLabel : public QLabel {
    Q_OBJECT
public:
    explicit StatusLabel(const QString& text = {}, QWidget* parent = nullptr);
    void setAlert(bool alert);
    bool alert() const { return m_alert; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyAlert();
    bool m_alert = false;
    bool m_restyling = false;
};

// Red text that stands out on the palette's window colour.
QColor AlertColor(const QPalette& palette);

} // namespace km
