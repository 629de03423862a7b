// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Top-level windows on the screen they open on: no bigger than its free area, and placed so
// that the whole frame, title bar first, is inside it, whatever the screen's size and scale.

#include <QMargins>
#include <QRect>
#include <QSize>

class QScreen;
class QWidget;

namespace km {

// The frame a window manager puts around a window: the window's own once it is shown with
// one, else a title bar's and border's worth for the font in use.
QMargins FrameAllowance(const QWidget* window);

// Where a window's client area goes: the wanted size clamped to the free area less the
// frame, at the wanted place moved inside it (centred when none is wanted). Pure arithmetic.
QRect FitRect(const QRect& available, const QMargins& frame, const QSize& wanted, const QPoint* at = nullptr);

// Applies FitRect to the window on its screen (the primary one when it has none yet): its
// minimum size is lowered to what fits, its size and place follow. centre: placed at the
// middle of the free area, else kept where it is when that fits.
void FitToScreen(QWidget* window, bool centre = false);

} // namespace km
