// SPDX-License-Identifier: GPL-3.0-or-later
// km305: list, probe, help and the version run here, with Qt Core and the bridges only; the window
// modes are the window program's (km305-window), the station modes the station program's
// (km305-station), each started in this process's place.
#include "commandline.h"
#include "siblingprogram.h"

int main(int argc, char** argv) {
    return km::RunMain(argc, argv, {km::ExecWindowProgram, km::ExecStationProgram, nullptr});
}
