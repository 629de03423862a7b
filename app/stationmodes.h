// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The station modes run in this process: log, convert, serve, stats, history and inspect, which need
// the file formats, the station databases, MQTT or the network.

#include "commandline.h"

namespace km {

// The station mode cl names, with a QCoreApplication of its own: RunMain's station runner for the
// programs that carry those libraries (km305-station, and the window program).
int RunStationModes(int argc, char** argv, const TCommandLine& cl);

} // namespace km
