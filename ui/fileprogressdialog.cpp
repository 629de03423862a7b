// SPDX-License-Identifier: GPL-3.0-or-later
#include "fileprogressdialog.h"

#include "messagedialog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QProgressDialog>

namespace km {

namespace {

constexpr int kSteps = 1000;

// A save cannot stop half-way: without a Cancel button, neither Escape nor the title bar's
// close takes the dialog away (and with it the block on the window) while the work goes on.
// It shows only while the work reports: QProgressDialog's own timer would show it seconds
// later, over whatever the finished work brought up, with nothing left to close it.
class Dialog : public QProgressDialog {
public:
    Dialog(const QString& label, bool cancellable, QWidget* parent)
        : QProgressDialog(label, cancellable ? QStringLiteral("Cancel") : QString(), 0, kSteps, parent),
          m_cancellable(cancellable) {}

    void setVisible(bool visible) override {
        if (visible && !m_mayShow) return;
        QProgressDialog::setVisible(visible);
    }
    void allowShow(bool allow) { m_mayShow = allow; }

protected:
    void closeEvent(QCloseEvent* e) override {
        if (m_cancellable)
            QProgressDialog::closeEvent(e);
        else
            e->ignore();
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (!m_cancellable && e->key() == Qt::Key_Escape)
            e->accept();
        else
            QProgressDialog::keyPressEvent(e);
    }

private:
    bool m_cancellable;
    bool m_mayShow = false;
};

} // namespace

FileProgressDialog::FileProgressDialog(QWidget* parent, const QString& label, bool cancellable,
                                       int showAfterMs)
    : m_dialog(new Dialog(label, cancellable, parent)), m_showAfterMs(showAfterMs) {
    m_dialog->setObjectName(QStringLiteral("FileProgress"));
    // Said outright: Qt's default is whatever name the process was given.
    m_dialog->setWindowTitle(ApplicationTitle());
    m_dialog->setWindowModality(Qt::WindowModal);
    m_dialog->setAutoClose(false);
    m_dialog->setAutoReset(false);
    // The dialog is shown from update(), the one place that knows the work is still going.
    m_dialog->setMinimumDuration(std::max(showAfterMs, 0));
    if (!cancellable) m_dialog->setCancelButton(nullptr);
    m_dialog->reset(); // stops the dialog's own timer to show itself
    m_dialog->hide();
    m_clock.start();
}

FileProgressDialog::~FileProgressDialog() {
    finish();
}

void FileProgressDialog::finish() {
    m_finished = true;
    delete m_dialog.data();
}

FileProgress FileProgressDialog::callback() {
    return [this](qint64 done, qint64 total) { return update(done, total); };
}

bool FileProgressDialog::update(qint64 done, qint64 total) {
    if (m_finished) return true;
    if (!m_dialog) return true;
    if (m_dialog->wasCanceled()) return false;
    // The first report at the total ends a save; a load's later ones come while it stores
    // the rows it read, which can still take a while.
    const bool ending = done >= total && !m_reachedTotal;
    if (done >= total) m_reachedTotal = true;
    if (!m_dialog->isVisible()) {
        if (m_shown || ending || m_clock.elapsed() < m_showAfterMs) return true;
        static_cast<Dialog*>(m_dialog.data())->allowShow(true);
        m_dialog->show();
        m_shown = true;
    }
    const int value = total > 0 ? int(std::clamp<qint64>(done, 0, total) * kSteps / total) : kSteps;
    m_dialog->setValue(value);
    // The dialog blocks the window's input; timers, the device and repaints go on. The loads
    // and saves report every few milliseconds, so this is also how often the window is served.
    QCoreApplication::processEvents();
    return m_dialog && !m_dialog->wasCanceled();
}

} // namespace km
