// SPDX-License-Identifier: GPL-3.0-or-later
// The program's entry point; the command line, the window and every job start in RunMain.
#include "commandline.h"

int main(int argc, char** argv) {
    return km::RunMain(argc, argv);
}
