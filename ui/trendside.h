// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The trend window's side panel: the figures, the X axis choice, the limits, Follow, Fit,
// Reset, Save plot and the mouse hint. It scrolls where the screen is too low or narrow for it.

#include <QScrollArea>

class QCheckBox;
class QComboBox;

namespace km {

class LimitsBox;
class TrendFigures;

class TrendSidePanel : public QScrollArea {
    Q_OBJECT
public:
    explicit TrendSidePanel(QWidget* parent = nullptr);

    TrendFigures* figures() const { return m_figures; }
    LimitsBox* limitsBox() const { return m_limitsBox; }
    QCheckBox* followBox() const { return m_followBox; }
    // "Time" (0) or "Reading" (1).
    QComboBox* xAxisBox() const { return m_xAxisBox; }

    // At its own width where there is room, the vertical scroll bar beside it; where there is
    // not, narrower, scrolling.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void fitClicked();
    void resetClicked();
    void saveClicked();

private:
    TrendFigures* m_figures;
    LimitsBox* m_limitsBox;
    QCheckBox* m_followBox;
    QComboBox* m_xAxisBox;
};

} // namespace km
