// SPDX-License-Identifier: GPL-3.0-or-later
#include "trendside.h"

#include "limitsbox.h"
#include "trendfigures.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace km {

// The inner widget is resizable, so it stretches with the area until its contents need more room,
// and then it scrolls.
TrendSidePanel::TrendSidePanel(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("TrendSideScroll"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    auto* side = new QWidget;
    side->setObjectName(QStringLiteral("TrendSide"));

    // Children are parented to side, which setWidget hands to the scroll area at the end.
    m_figures = new TrendFigures(side);
    m_xAxisBox = new QComboBox(side);
    // The item order gives Time index 0 and Reading index 1, which the window maps back to a mode.
    m_xAxisBox->addItem(QStringLiteral("Time"));
    m_xAxisBox->addItem(QStringLiteral("Reading"));
    m_figures->addRow(QStringLiteral("X axis"), m_xAxisBox);
    m_limitsBox = new LimitsBox(side);
    m_followBox = new QCheckBox(QStringLiteral("Follow"), side);
    // Follow starts ticked.
    m_followBox->setChecked(true);
    m_followBox->setToolTip(QStringLiteral("Keep the newest reading in view"));

    // Each button's click is connected to one of the panel's own signals, so the owner listens to
    // the panel rather than to the buttons.
    auto button = [side](const QString& text, const QString& tip, void (TrendSidePanel::*clicked)(),
                         TrendSidePanel* panel) {
        auto* b = new QPushButton(text, side);
        b->setToolTip(tip);
        connect(b, &QPushButton::clicked, panel, clicked);
        return b;
    };
    auto* hint =
        new QLabel(QStringLiteral("Drag: zoom\nWheel: zoom\nShift+drag: pan\nRight click: zoom out"), side);
    hint->setObjectName(QStringLiteral("TrendHint"));
    // Read as text, not greyed out as a disabled control would be.
    hint->setForegroundRole(QPalette::WindowText);

    auto* v = new QVBoxLayout(side);
    v->addWidget(m_figures);
    v->addWidget(m_limitsBox);
    v->addWidget(m_followBox);
    v->addWidget(button(QStringLiteral("Fit"), QStringLiteral("Show all readings"),
                        &TrendSidePanel::fitClicked, this));
    v->addWidget(
        button(QStringLiteral("Reset"),
               QStringLiteral("Start the plot afresh from the next reading (the table's figures stay)"),
               &TrendSidePanel::resetClicked, this));
    v->addWidget(button(QStringLiteral("Save plot..."), QString(), &TrendSidePanel::saveClicked, this));
    // The stretch keeps the hint at the bottom.
    v->addStretch(1);
    v->addWidget(hint);
    setWidget(side);
}

QSize TrendSidePanel::sizeHint() const {
    // The width is the content's, plus the vertical scroll bar and the frame on both sides, so the
    // bar never covers the content.
    const QSize s = widget() ? widget()->sizeHint() : QScrollArea::sizeHint();
    return {s.width() + style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2 * frameWidth(), s.height()};
}

QSize TrendSidePanel::minimumSizeHint() const {
    // About 12 average characters wide and 100 px high, so the window can shrink and the panel
    // scrolls.
    return {fontMetrics().averageCharWidth() * 12, 100};
}

} // namespace km
