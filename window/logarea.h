// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The reading log's area below the LCD panel: its tool bar and grid, and the file dialogs
// its Save and Open buttons bring up. Widgets only; the window connects them.

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>

class QAction;
class QCheckBox;
class QKeySequence;
class QTableView;
class QToolButton;
class QWidget;

namespace km {

class TCEdit;

// A one-line status text: cut with an ellipsis when it does not fit its width, and, as an
// alert, bold in a red that reads on light and dark palettes alike.
class StatusLabel : public QLabel {
    Q_OBJECT
public:
    explicit StatusLabel(const QString& text = {}, QWidget* parent = nullptr);
    void setAlert(bool alert);
    bool alert() const { return m_alert; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyAlert();
    bool m_alert = false;
    bool m_restyling = false;
};

// A button that stays down while its state holds (Connection), read by a screen reader as a
// push button named by what it does now, not as a check box (see InstallActionButtonAccess).
class TActionButton : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;
};

// Makes every TActionButton a plain button to assistive technology; once per application.
void InstallActionButtonAccess();

// Red text that stands out on the palette's window colour.
QColor AlertColor(const QPalette& palette);

struct TLogArea {
    QWidget* Panel4 = nullptr; // tool bar over grid; what the detached log window takes along
    QWidget* ToolBar4 = nullptr;
    QCheckBox* cbRepeat = nullptr;
    QCheckBox* cbInterval = nullptr;
    TCEdit* edtRecInterval = nullptr;
    QToolButton* btnRecordNew = nullptr;
    QToolButton* btnRecordOpen = nullptr;
    QToolButton* btnRecordSave = nullptr;
    QToolButton* btnRecordPrint = nullptr;
    QToolButton* btnRecordFly = nullptr;
    QToolButton* btnGridZoomout = nullptr;
    QToolButton* btnTrend = nullptr;
    QToolButton* btnExportCsv = nullptr;
    QCheckBox* cbAutosave = nullptr;
    StatusLabel* lblMeterSilent = nullptr; // shown only while the connected meter stays silent
    QTableView* DBGrid1 = nullptr;
    // The keys of Clear, Open, Save and Print. They live on Panel4, so they work wherever the
    // log is, docked or in the detached window, and press the buttons as a click would.
    QAction* actRecordNew = nullptr;
    QAction* actRecordOpen = nullptr;
    QAction* actRecordSave = nullptr;
    QAction* actRecordPrint = nullptr;
};

inline constexpr int kLogToolBarHeight = 22;

TLogArea BuildLogArea(QWidget* parent);

// The tool tip of a control with a key: its name and key on the first line, what it does below.
QString HintWithKey(const QString& name, const QKeySequence& key, const QString& what);

// Row height and title height so that a grid of height gridHeight shows whole rows only.
void FitGridRows(QTableView* grid, int gridHeight);
// The Autosave box's tool tip: off, what it does; on, the file it writes to and where it began.
QString AutosaveHint(const QString& file = {}, qsizetype rowsBefore = 0);

// The column titles in the grid's order as the user dragged them (Save writes them so).
QStringList GridColumnTitles(const QTableView* grid);

// The file picked in the Save (log) and Open (log) dialogs; empty when cancelled.
QString ChooseSaveLogFile(QWidget* parent);
QString ChooseOpenLogFile(QWidget* parent);

} // namespace km
