// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The statistics window's SPC pictures as widgets: the histogram and the I-MR chart,
// painted by log/spcplot from a snapshot of the figures, so what the window shows is
// what a saved image and the printed report show.

#include "spcsummary.h"

#include <QWidget>

namespace km {

class SpcChartWidget : public QWidget {
    Q_OBJECT
public:
    enum class Kind { Histogram, Imr };
    explicit SpcChartWidget(Kind kind, QWidget* parent = nullptr);

    void setSnapshot(SpcSnapshot snapshot, EngineeringUnit unit);
    const SpcSnapshot& snapshot() const { return m_snapshot; }
    Kind kind() const { return m_kind; }
    // Paints into any rectangle (the window, a saved image).
    void paintInto(QPainter& painter, const QRectF& area) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Kind m_kind;
    SpcSnapshot m_snapshot;
    EngineeringUnit m_unit;
};

} // namespace km
