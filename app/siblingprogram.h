// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The modes handed to another program of the package, started in this process's place, so that km305
// loads only what list, probe and help need: the window modes to km305-window (widgets, charts,
// printing, SVG), the station modes to km305-station (file formats, station databases, MQTT, the
// network). POSIX.

#include "commandline.h"

namespace km {

// RunMain's runners for km305: replace this process with the window or the station program, argv as
// given. The program is looked for where it is installed (KM305_WINDOW_PROGRAM, KM305_STATION_PROGRAM,
// relative to this program's folder), then beside this program (a build tree, or the other programs
// among themselves). Return only when that fails (the reason told): 127 when it is missing, 126 when
// it cannot be started.
int ExecWindowProgram(int argc, char** argv, const TCommandLine& cl);
int ExecStationProgram(int argc, char** argv, const TCommandLine& cl);

} // namespace km
