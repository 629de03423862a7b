// SPDX-License-Identifier: GPL-3.0-or-later
#include "windowmode.h"

#include "handoff.h"
#include "mainwindow.h"

#include <QApplication>
#include <QImage>
#include <QWindow>

#include <cstdio>
#include <memory>

namespace km {

namespace {

// KM305_EXIT_AFTER_SHOWN=1 (start-up benchmark): once the window's first exposure has been
// handled (painted), say "shown" on stdout and quit.
class ExitAfterShown : public QObject {
public:
    explicit ExitAfterShown(const QWidget& window) : m_window(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (m_seen || event->type() != QEvent::Expose || watched != m_window.windowHandle()) return false;
        if (!m_window.windowHandle()->isExposed()) return false;
        m_seen = true;
        QMetaObject::invokeMethod(
            this,
            [] {
                std::fputs("shown\n", stdout);
                std::fflush(stdout);
                QCoreApplication::quit();
            },
            Qt::QueuedConnection);
        return false;
    }

private:
    const QWidget& m_window;
    bool m_seen = false;
};

} // namespace

int RunWindowScreenshot(const QString& file, const QList<QByteArray>& frames) {
    Handoff handoff;
    TfrmMain w(handoff);
    w.show();
    for (const QByteArray& bytes : frames)
        w.OnDeviceReadyRead(reinterpret_cast<const uint8_t*>(bytes.constData()),
                            static_cast<uint32_t>(bytes.size()));
    QCoreApplication::processEvents();
    QImage image(w.size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1);
    image.fill(Qt::white);
    w.render(&image);
    if (!image.save(file, "PNG")) {
        std::fprintf(stderr, "km305: cannot write %s\n", qPrintable(file));
        return 1;
    }
    return 0;
}

// The window, with its session, after the hand-off. Bound to a bridge given by --device: it
// connects once the window is up, as a click on Connection would; a failure shows the usual
// message and the window stays.
int RunWindow(const QString& devicePath, Handoff& handoff) {
    TfrmMain w(handoff);
    if (!devicePath.isEmpty()) {
        w.SetDevicePath(devicePath);
        QMetaObject::invokeMethod(&w, &TfrmMain::btnConnectClick, Qt::QueuedConnection);
    }
    std::unique_ptr<ExitAfterShown> exitAfterShown;
    if (qEnvironmentVariableIntValue("KM305_EXIT_AFTER_SHOWN") == 1) {
        exitAfterShown = std::make_unique<ExitAfterShown>(w);
        qApp->installEventFilter(exitAfterShown.get());
    }
    w.show();
    return QCoreApplication::exec();
}

} // namespace km
