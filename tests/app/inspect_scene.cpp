// SPDX-License-Identifier: GPL-3.0-or-later
// The window in Inspect mode after a few parts, for a look under a real X server and window
// manager: inspect_scene pass|fail|unstable [dark]. The last part decides the banner. Runs until
// closed. Not a test; screenshots are taken of it.
#include "framebuilders.h"
#include "handoff.h"
#include "inspectpanel.h"
#include "mainwindow.h"
#include "readingtable.h"

#include <QApplication>
#include <QLineEdit>
#include <QPalette>
#include <QStyleFactory>
#include <QTimer>

#include <string>
#include <vector>

using namespace km;

namespace {

QPalette darkPalette() {
    QPalette p;
    const QColor window(0x2b, 0x2b, 0x2b), base(0x1e, 0x1e, 0x1e), text(0xe6, 0xe6, 0xe6);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x3d, 0x6e, 0xb4));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
    return p;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("dark"))) {
        app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        app.setPalette(darkPalette());
    }
    const QString last = args.value(1, QStringLiteral("pass"));
    Handoff handoff;
    TfrmMain w(handoff);
    w.cds1->setLimits(Limits{0.0995, 0.1005});
    TInspectPanel* panel = w.Inspect();
    capture::Options options;
    options.settleTimeMs = 600;
    panel->SetCaptureOptions(options);
    panel->playSound = nullptr;
    w.show();
    w.SetInspecting(true);

    std::vector<std::string> frames;
    const auto part = [&frames](const char* value) {
        frames.insert(frames.end(), {"    OL", "    OL", value, value, value});
    };
    part("100.12");
    part("101.20");
    part("100.05");
    part(" 99.87");
    if (last == QLatin1String("fail")) {
        part("102.40");
    } else if (last == QLatin1String("unstable")) {
        frames.insert(frames.end(), {"    OL", "100.10", "101.90", " 98.70", "102.60", " 97.90", "101.40",
                                     " 99.10", "103.20", " 98.30", "100.90", "102.10", " 97.60", "101.70"});
    } else {
        part("100.31");
    }
    auto* edit = w.findChild<QLineEdit*>(QStringLiteral("edtPartId"));
    int id = 1001;
    auto* feed = new QTimer(&w);
    size_t next = 0;
    QObject::connect(feed, &QTimer::timeout, &w, [&] {
        if (next >= frames.size()) return feed->stop();
        if (frames[next] == "    OL" && (next == 0 || frames[next - 1] != "    OL")) {
            edit->setText(QStringLiteral("A-%1").arg(id++));
            emit edit->returnPressed();
        }
        const QByteArray f = km::test::readingFrame(frames[next++], "    ", {0, 0, 0, 0, 0x04 | 0x02, 0, 0});
        w.OnDeviceReadyRead(reinterpret_cast<const uint8_t*>(f.constData()), uint32_t(f.size()));
    });
    feed->start(60);
    return app.exec();
}
