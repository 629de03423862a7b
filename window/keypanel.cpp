// SPDX-License-Identifier: GPL-3.0-or-later
#include "keypanel.h"

#include <QFrame>
#include <QPushButton>

namespace km {

namespace {

// One key of the meter as a button: the object name that finds it again, its caption, and the
// top-left corner of its 75 by 25 pixel rectangle inside the panel.
struct KeyButton {
    const char* name;
    const char* caption;
    int code; // the key code the click queues
    int x, y;
};

// LEFT sends 4 and RIGHT sends 1: that is what the meter expects.
constexpr KeyButton kKeyButtons[] = {
    {"btnLight", "LIGHT", 15, 9, 6},   {"btnClear", "CLEAR", 9, 128, 6},  {"btnRead", "READ", 10, 248, 6},
    {"btnSave2", "SAVE", 11, 368, 6},  {"btnInd", "IND", 14, 487, 6},     {"btnSetup", "SETUP", 5, 9, 40},
    {"btnOhm", "OHM", 6, 128, 40},     {"btnStart", "START", 7, 248, 40}, {"btnZero", "ZERO", 8, 368, 40},
    {"btnComp", "COMP", 12, 487, 40},  {"btnFt", "FT", 13, 9, 73},        {"btnLeft", "LEFT", 4, 128, 73},
    {"btnRight", "RIGHT", 1, 248, 73}, {"btnUp", "UP", 3, 368, 73},       {"btnDownd", "DOWN", 2, 487, 73},
};

} // namespace

// The frame is parented to parent, so parent owns it and deletes it with itself.
QFrame* MakePanel(QWidget* parent, const char* name) {
    auto* p = new QFrame(parent);
    p->setObjectName(QString::fromLatin1(name));
    p->setFrameStyle(QFrame::Panel | QFrame::Raised);
    p->setLineWidth(1);
    return p;
}

QFrame* BuildKeyPanel(QWidget* parent, const std::function<void(int code)>& press) {
    QFrame* panel = MakePanel(parent, "pnlCmd");
    QFont bold = panel->font();
    bold.setBold(true);
    // Buttons are made in table order: three rows of five, left to right, each row 34 or 33 pixels
    // below the one before.
    for (const KeyButton& k : kKeyButtons) {
        auto* b = new QPushButton(QString::fromLatin1(k.caption), panel);
        b->setObjectName(QString::fromLatin1(k.name));
        // The code is also kept as the "tag" property; the click connection below does not read
        // it, it uses its own copy.
        b->setProperty("tag", k.code);
        b->setFont(bold);
        b->setGeometry(k.x, k.y, 75, 25);
        // The lambda holds its own copy of press, so the caller's function object need not outlive
        // this call. With the panel as context, the connection ends when the panel is deleted.
        // Clicking RIGHT calls press(1).
        QObject::connect(b, &QPushButton::clicked, panel, [press, code = k.code] { press(code); });
    }
    // A disabled frame disables every child, so no button click reaches press until the caller
    // enables the panel.
    panel->setEnabled(false);
    return panel;
}

QList<QWidget*> KeyPanelKeys(const QWidget* panel) {
    QList<QWidget*> keys;
    for (const KeyButton& k : kKeyButtons)
        keys << panel->findChild<QPushButton*>(QString::fromLatin1(k.name));
    return keys;
}

} // namespace km
