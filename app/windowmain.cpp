// SPDX-License-Identifier: GPL-3.0-or-later
// The program with the widgets: every mode, the window ones in this process. km305-window on Linux
// (km305 starts it for the window modes); on Windows km305.exe and km305.com themselves.
#include "commandline.h"
#include "windowmodes.h"

int main(int argc, char** argv) {
    return km::RunMain(argc, argv, km::RunWindowModes);
}
