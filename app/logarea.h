#pragma once
// The reading log's area below the LCD panel: its tool bar and grid, and the file dialogs
// its Save and Open buttons bring up. Widgets only; the window connects them.

#include <QString>
#include <QStringList>

class QCheckBox;
class QLabel;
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
    QLabel* lblMeterSilent = nullptr; // shown only while the connected meter stays silent
    QTableView* DBGrid1 = nullptr;
};

inline constexpr int kLogToolBarHeight = 22;

TLogArea BuildLogArea(QWidget* parent);

// The column titles in the grid's order as the user dragged them (Save writes them so).
QStringList GridColumnTitles(const QTableView* grid);

// The file picked in the Save (log) and Open (log) dialogs; empty when cancelled.
QString ChooseSaveLogFile(QWidget* parent);
QString ChooseOpenLogFile(QWidget* parent);

} // namespace km
