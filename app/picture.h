#pragma once
// A picture of the LCD panel: SVG artwork stretched over the widget.

#include <QSvgRenderer>
#include <QWidget>

namespace km {

class TPicture : public QWidget {
    Q_OBJECT
public:
    TPicture(const QString& svgPath, QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QSvgRenderer FRenderer;
};

} // namespace km
