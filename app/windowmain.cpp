// SPDX-License-Identifier: GPL-3.0-or-later
// The program with the widgets: km305-window on Linux (km305 starts it for the window modes), which hands
// the station modes on to km305-station; on Windows km305.exe and km305.com, every mode in process.
#include "commandline.h"
#include "stationmodes.h"
#include "windowmodes.h"
#ifndef _WIN32
#include "siblingprogram.h"
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    return km::RunMain(argc, argv, {km::RunWindowModes, km::RunStationModes, &km::StationChecksInProcess()});
#else
    return km::RunMain(argc, argv, {km::RunWindowModes, km::ExecStationProgram, nullptr});
#endif
}
