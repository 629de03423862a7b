// SPDX-License-Identifier: GPL-3.0-or-later
// km305-station (Linux): the station modes in this process; km305 starts it for them. The window
// modes go on to the window program.
#include "commandline.h"
#include "siblingprogram.h"
#include "stationmodes.h"

int main(int argc, char** argv) {
    return km::RunMain(argc, argv,
                       {km::ExecWindowProgram, km::RunStationModes, &km::StationChecksInProcess()});
}
