// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The window modes handed to the window program (km305-window), so that the modes without a window
// load no widget, chart, print or SVG library. POSIX.

#include "commandline.h"

namespace km {

// RunMain's WindowModesRunner for km305: replaces this process with the window program, argv as
// given. The window program is looked for where it is installed (KM305_WINDOW_PROGRAM, relative to
// this program's folder), then beside this program (a build tree). Returns only when that fails (the reason
// told): 127 when it is missing, 126 when it cannot be started.
int ExecWindowProgram(int argc, char** argv, const TCommandLine& cl);

} // namespace km
