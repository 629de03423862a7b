// SPDX-License-Identifier: GPL-3.0-or-later
// GoogleTest entry with a Qt application object, so code under test can use
// timers, queued calls and (for GUI tests) widgets on the offscreen platform.
#include <gtest/gtest.h>

#ifdef KM305_TEST_GUI
#include <QApplication>
using App = QApplication;
#else
#include <QCoreApplication>
using App = QCoreApplication;
#endif

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    App app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
