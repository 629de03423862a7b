// SPDX-License-Identifier: GPL-3.0-or-later
// The smallest Qt program without a display: a QCoreApplication made and the program ended, to
// set the start-up of `km305 list` (the modes without a window) against; bench/run.sh times both
// from process start to exit.
#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return 0;
}
