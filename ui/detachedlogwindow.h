// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The detached log window: a maximized modal window that borrows a panel and gives it back.

#include <QWidget>

#include <functional>
#include <vector>

class QAbstractButton;
class QTableView;
class QWidget;

namespace km {

// A plain window rather than a QDialog: Enter and Esc inside the borrowed panel must keep their
// meaning there instead of pressing or closing anything.
class TfrmSuperContainer : public QWidget {
    Q_OBJECT
public:
    explicit TfrmSuperContainer(QWidget* owner = nullptr);

    QWidget* Panel1 = nullptr;

    // Shows the window maximized and application-modal; returns when it has closed.
    void execModal();

signals:
    // The window is on screen (its modal loop is about to run or runs).
    void shown();
    void closed();

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
};

// The single open detached window, null when none exists.
TfrmSuperContainer* frmSuperContainer();

// Shows panel in a new modal TfrmSuperContainer and returns it to oldParent (at its former place in
// oldParent's layout) when that window closes. Does nothing when a detached window already exists.
void ShowInContainer(QWidget* panel, QWidget* oldParent);

// Closes the detached window, if any, and returns once the close has been handled.
void btnGridZoomoutClick();

// What the detach needs of the main window; any member may be null.
struct DetachParts {
    QWidget* panel = nullptr;     // the log panel that moves (tool bar and grid)
    QWidget* oldParent = nullptr; // where it lives while docked
    QTableView* grid = nullptr;   // its columns get the detached widths
    QWidget* btnRecordFly = nullptr;
    QWidget* btnGridZoomout = nullptr;
    QWidget* mainWindow = nullptr; // brought to the front afterwards
    std::vector<int> detachedWidths{60, 150, 180, 180, 180};
    // Alternatives to grid for callers whose grid is no QTableView.
    std::function<std::vector<int>()> readWidths;
    std::function<void(const std::vector<int>&)> writeWidths;
};

// Detach: widen the columns, swap the two buttons, show the panel in the detached window; afterwards,
// whatever happened, the former widths, buttons and main window come back. Returns after the window closed.
void btnRecordFlyClick(const DetachParts& parts);

} // namespace km
