#pragma once
// The meter's LCD drawn with widgets: one (indicator, widget) table, fed from the
// widget-free panel state. It never keeps state of its own beyond what it last showed.

#include "panelstate.h"

#include <QFrame>

#include <vector>

class QLabel;

namespace km {

class TCEdit;
class TPicture;

class TLcdPanel : public QFrame {
    Q_OBJECT
public:
    explicit TLcdPanel(QWidget* parent);

    // Shows s: every mark, picture and text that differs from what is shown now.
    void Show(const TPanelState& s);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLabel* label(const char* name, const QString& text, int x, int y);
    TPicture* picture(const char* name, const QString& icon, int x, int y, int w, int h);
    TCEdit* display(const char* name, int x, int y, int w, int h, int fontPx);

    struct Indicator {
        bool TPanelState::*field;
        QWidget* widget; // shown exactly while the field is true
    };
    std::vector<Indicator> FIndicators;
    TPicture* FBattery[4] = {};
    QLabel* FUnit = nullptr;
    TCEdit* FMainDisp = nullptr;
    TCEdit* FSubDisp = nullptr;
    TPicture* FLinkOff = nullptr;
    TPicture* FLinkOn = nullptr;
    TPanelState FShown;
};

} // namespace km
