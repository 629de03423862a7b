// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The key panel pnlCmd: the meter's fifteen keys as buttons, laid out as designed.

#include <QList>

#include <functional>

class QFrame;
class QWidget;

namespace km {

// A raised panel named name.
QFrame* MakePanel(QWidget* parent, const char* name);

// The key panel, disabled until a link opens; a click calls press with the key's code.
QFrame* BuildKeyPanel(QWidget* parent, const std::function<void(int code)>& press);

// The panel's keys left to right, top to bottom: the order Tab visits them.
QList<QWidget*> KeyPanelKeys(const QWidget* panel);

} // namespace km
