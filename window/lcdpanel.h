// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The meter's LCD drawn with widgets: one (indicator, widget) table, fed from the
// widget-free panel state. It never keeps state of its own beyond what it last showed and
// whether that is live.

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
    // Not live (the link closed, the meter silent): the last frame stays, drawn faded.
    void SetLive(bool live);
    bool Live() const { return m_live; }
    // The limits' verdict of the reading ("PASS", "FAIL", "no value"), beside the meter's own
    // marks; empty hides it (no limits set).
    void ShowLimitsVerdict(const QString& verdict);

    // The unit marks' size: readable beside the main display's digits.
    static constexpr int kUnitFontPx = 26;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QLabel* label(const char* name, const QString& text, int x, int y);
    TPicture* picture(const char* name, const QString& icon, int x, int y, int w, int h);
    TCEdit* display(const char* name, int x, int y, int w, int h, int fontPx);
    // Marks, pictures and digits in the palette's text colour, faded when not live.
    void restyle();
    void placeOhm();
    // The main display's accessible name carries the unit its digits are in.
    void nameReading(const TPanelState& s);

    struct Indicator {
        bool TPanelState::*field;
        QWidget* widget; // shown exactly while the field is true
    };
    std::vector<Indicator> m_indicators;
    TPicture* m_battery[4] = {};
    QLabel* m_unit = nullptr;
    QLabel* m_ohm = nullptr;
    std::vector<QLabel*> m_labels;
    std::vector<TPicture*> m_tinted; // monochrome artwork
    TCEdit* m_mainDisp = nullptr;
    TCEdit* m_subDisp = nullptr;
    TPicture* m_linkOff = nullptr;
    TPicture* m_linkOn = nullptr;
    QLabel* m_limitsCaption = nullptr; // "LIMITS" over the verdict
    QLabel* m_limitsVerdict = nullptr;
    TPanelState m_shown;
    bool m_live = true;
};

} // namespace km
