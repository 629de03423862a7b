// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The window modes run in this process: the window program's half of the command line.

#include "commandline.h"

namespace km {

// Renders the main window's client area (598 x 622, device pixel ratio 1) to FILE after feeding the frames.
int RunScreenshot(const TCommandLine& cl);

// The window (bound to --device if given) or its screenshot, with a QApplication of its own: RunMain's
// window runner for the program that carries the widgets.
int RunWindowModes(int argc, char** argv, const TCommandLine& cl);

} // namespace km
