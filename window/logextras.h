// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Beyond the log tool bar's own buttons: the trend window, CSV export and autosave, for
// the reading table of one session shown in one window.

#include <QObject>
#include <QPointer>

#include <memory>

class QCheckBox;
class QTableView;
class QWidget;

namespace km {

class MeterSession;
class TrendWindow;
class TRowJournal;

class TLogExtras : public QObject {
    Q_OBJECT
public:
    // window: the dialogs' parent and the trend window's home while the log is docked; grid:
    // the column order autosave writes; autosaveBox: the "Autosave" check box it keeps in step.
    TLogExtras(QWidget* window, MeterSession& session, QTableView* grid, QCheckBox* autosaveBox);
    ~TLogExtras() override; // the trend window and the journal go first

    void TrendClick();
    TrendWindow* Trend() const;
    void ExportCsvClick();
    bool ExportCsv(const QString& TargetFile);
    // The table as an .xlsx workbook (readings and statistics); false, with a message, when it fails.
    bool ExportXlsx(const QString& TargetFile);
    // Journals the rows already in the table, then every row logged from now on, to TargetFile
    // (.csv, or tab-separated text as Save writes it); false, with a message, when it cannot be started.
    bool StartAutosave(const QString& TargetFile);
    void StopAutosave();
    bool Autosaving() const { return m_autosave != nullptr; }
    QString AutosaveFile() const;
    // The window closing: the journal is closed and the trend window goes.
    void Close();
    // The trend window lives with whichever window holds the log: the detached log window is
    // modal and would otherwise block it.
    void MoveTrendTo(QWidget* host);
    // The meter the window shows ("CP2110 SIM0002 - PATH"), in the trend window's title; empty:
    // none named.
    void SetMeterName(const QString& name);
    QString TrendTitle() const;

signals:
    // Autosave began writing file, the first rowsBefore rows being those the table held then;
    // or, with an empty file, it stopped.
    void autosaveChanged(const QString& file, qsizetype rowsBefore);

private:
    QWidget* trendHost();
    void autosaveClick(bool checked);
    void autosaveRow(qsizetype row);
    void setBox(bool checked);

    QWidget* m_window;
    MeterSession& m_session;
    QTableView* m_grid;
    QCheckBox* m_autosaveBox;
    std::unique_ptr<TRowJournal> m_autosave; // only while autosave is on
    QPointer<TrendWindow> m_trendWindow;     // deletes itself when closed
    QString m_meterName;
};

} // namespace km
