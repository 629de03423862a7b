// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The History view: the station database's records and readings, filtered by lot, part ID,
// meter and time (the forms `km305 history` takes), read off the UI thread with a count and
// a Cancel, the newest kRowCap shown; the shown or selected rows go to the main window's
// reading table or to a file in the command's formats.

#include "historysearch.h"

#include <QWidget>

#include <functional>
#include <span>

class QGridLayout;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QTableView;

namespace km {

class Handoff;
class HistoryModel;
class StatusLabel;

class HistoryView : public QWidget {
    Q_OBJECT
public:
    // Rows shown at most: the newest, so memory stays bounded.
    static constexpr qsizetype kRowCap = 100000;
    using OpenInTable = std::function<void(std::span<const history::HistoryRow> rows)>;

    // A window of its own over parent; openInTable takes the rows "Open in table" gives.
    HistoryView(Handoff& handoff, OpenInTable openInTable, QWidget* parent);
    ~HistoryView() override;

    // The store field: a SQLite file's path, sqlite:PATH or postgresql://USER@HOST[:PORT]/DB.
    void setStoreText(const QString& text);
    // Starts a search with the fields' store and filters; false (said in the status line) when
    // a field is refused or the store is not there.
    bool search();
    void cancel();
    bool searching() const { return m_search.running(); }
    // The selected rows, or every shown one when none is selected.
    std::vector<history::HistoryRow> chosenRows() const;
    // The shown rows to fileName, its format by its name (.csv, .jsonl, .xlsx, else text).
    bool exportTo(const QString& fileName);
    void openInTable();

    QString statusText() const;
    const HistoryModel& model() const { return *m_model; }
    void setRowCap(qsizetype cap) { m_rowCap = cap; }

protected:
    void showEvent(QShowEvent* event) override;

signals:
    // A search ended: rows shown, cancelled or refused (statusText says which).
    void searchEnded();

private:
    void buildLayout();
    QGridLayout* buildFilters();
    void buildTable();
    QHBoxLayout* buildButtons();
    QPushButton* button(const char* name, const QString& text, const QString& tip);
    QLineEdit* field(const char* name, const QString& placeholder, const QString& tip);
    void chooseStoreFile();
    void exportClicked();
    void searchEndedWith(HistorySearch::Result& result);
    void setStatus(const QString& text, bool alert);
    // A search refused before it began: said, and nothing shown.
    void refuse(const QString& why);
    void setSearching(bool on);

    HistoryModel* m_model = nullptr;
    HistorySearch m_search;
    OpenInTable m_openInTable;
    qsizetype m_rowCap = kRowCap;
    bool m_placed = false;
    QLineEdit* edtStore = nullptr;
    QLineEdit* edtLot = nullptr;
    QLineEdit* edtPart = nullptr;
    QLineEdit* edtMeter = nullptr;
    QLineEdit* edtSince = nullptr;
    QLineEdit* edtUntil = nullptr;
    QPushButton* btnBrowse = nullptr;
    QPushButton* btnSearch = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnOpen = nullptr;
    QPushButton* btnExport = nullptr;
    QPushButton* btnClose = nullptr;
    QTableView* lstHistory = nullptr;
    StatusLabel* lblStatus = nullptr;
};

} // namespace km
