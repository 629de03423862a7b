// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The trend plot's chart view: wheel zoom about the cursor, panning with the
// middle button or Shift with the left one, arrow keys and +/-; the plain left
// button draws the zoom rectangle and the right one zooms out. It tells its owner
// of every move the user makes, so the owner can stop following and redo the plot.

#include <QChartView>
#include <QPointF>
#include <functional>

namespace km {

class TrendChartView : public QChartView {
public:
    TrendChartView(QChart* chart, QWidget* parent);

    std::function<void()> userMoved;

protected:
    void wheelEvent(QWheelEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void moved() {
        if (userMoved) userMoved();
    }

    bool m_panning = false;
    QPointF m_last;
};

} // namespace km
