// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Progress of a load or save the user asked for: a window-modal dialog that appears only
// when the work outlasts a moment, moves as it goes, and keeps the window repainting.

#include "fileprogress.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProgressDialog>
#include <QString>

class QWidget;

namespace km {

class FileProgressDialog {
public:
    static constexpr int kShowAfterMs = 500;

    // cancellable: the dialog has a Cancel button and the callback then answers false.
    FileProgressDialog(QWidget* parent, const QString& label, bool cancellable,
                       int showAfterMs = kShowAfterMs);
    ~FileProgressDialog();
    FileProgressDialog(const FileProgressDialog&) = delete;
    FileProgressDialog& operator=(const FileProgressDialog&) = delete;

    // To hand to the load or save; valid while this object lives.
    FileProgress callback();
    // The work is over: the dialog goes now, before whatever tells its result.
    void finish();

    bool wasShown() const { return m_shown; }
    QProgressDialog* dialog() const { return m_dialog; }

private:
    bool update(qint64 done, qint64 total);

    QPointer<QProgressDialog> m_dialog;
    QElapsedTimer m_clock;
    int m_showAfterMs;
    bool m_shown = false;
    bool m_reachedTotal = false;
    bool m_finished = false;
};

} // namespace km
