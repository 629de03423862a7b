// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The reading log's area below the LCD panel: its tool bar and grid, and the file dialogs
// its Save and Open buttons bring up. Widgets only; the window connects them.

#include "actionbutton.h"
#include "loggrid.h"
#include "statuslabel.h"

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
    TLogGrid* DBGrid1 = nullptr;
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

// The Autosave box's tool tip: off, what it does; on, the file it writes to and where it began.
QString AutosaveHint(const QString& file = {}, qsizetype rowsBefore = 0);

// The column titles in the grid's order as the user dragged them (Save writes them so).
QStringList GridColumnTitles(const QTableView* grid);

// The file picked in the Save (log) and Open (log) dialogs; empty when cancelled.
QString ChooseSaveLogFile(QWidget* parent);
QString ChooseOpenLogFile(QWidget* parent);

} // namespace km
