// SPDX-License-Identifier: GPL-3.0-or-later
// km305: the modes without a window run here, with Qt Core only; the window modes are the window
// program's (km305-window), started in this process's place.
#include "commandline.h"
#include "windowprogram.h"

int main(int argc, char** argv) {
    return km::RunMain(argc, argv, km::ExecWindowProgram);
}
