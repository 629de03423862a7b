// SPDX-License-Identifier: GPL-3.0-or-later
// The smallest Qt Widgets program: one QWidget of the main window's size, shown. Once
// its first exposure has been handled it says "shown" on stdout and quits, as km305 does
// with KM305_EXIT_AFTER_SHOWN=1; bench/run.sh times both from process start.
//   bench_bare_widget [--label]   (--label: one line of text on it, so fonts load too)
#include <QApplication>
#include <QLabel>
#include <QWidget>
#include <QWindow>

#include <cstdio>

namespace {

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

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget w;
    w.resize(598, 622);
    if (QCoreApplication::arguments().contains(QStringLiteral("--label")))
        (new QLabel(QStringLiteral("0.1234 mOhm"), &w))->move(10, 10);
    ExitAfterShown exitAfterShown(w);
    app.installEventFilter(&exitAfterShown);
    w.show();
    return app.exec();
}
