// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The latching buttons of the connection bar (Connection, Inspect).

#include <QPushButton>

namespace km {

// A button that stays down while its state holds (Connection), read by a screen reader as a
// push button named by what it does now, not as a check box (see InstallActionButtonAccess).
class TActionButton : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;
};

// Makes every TActionButton a plain button to assistive technology; once per application.
void InstallActionButtonAccess();

} // namespace km
