// SPDX-License-Identifier: GPL-3.0-or-later
// The main window with readings and limits, for a look under a real X server and window
// manager: window_scene [trend]. Runs until closed. Not a test; tools take its screenshots.
#include "framebuilders.h"
#include "handoff.h"
#include "mainwindow.h"
#include "readingtable.h"

#include <QApplication>

using namespace km;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    Handoff handoff;
    TfrmMain w(handoff);
    const char* readings[] = {"100.12", "100.31", " 99.87", "100.62", "100.05", "101.20", "100.44"};
    for (const char* r : readings) {
        const QByteArray f = km::test::readingFrame(r, "    ", {0, 0, 0, 0, 0x04 | 0x02, 0, 0});
        w.OnDeviceReadyRead(reinterpret_cast<const uint8_t*>(f.constData()), uint32_t(f.size()));
    }
    w.cds1->setLimits(Limits{0.0995, 0.1005});
    w.show();
    if (app.arguments().contains(QStringLiteral("trend"))) w.btnTrendClick();
    return app.exec();
}
