// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The History view's rows: what a search of the station database gave, in the columns
// `km305 history` prints first (time, kind, meter, part, lot, operator, the value as displayed,
// unit, verdict), and their way into the window's reading table.

#include "historyrows.h"

#include <QAbstractTableModel>

#include <span>
#include <vector>

namespace km {

class TReadingTable;

class HistoryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { cTime, cKind, cMeter, cPart, cLot, cOperator, cValue, cUnit, cVerdict, ColumnCount };

    explicit HistoryModel(QObject* parent = nullptr);

    void setRows(std::vector<history::HistoryRow> rows);
    const std::vector<history::HistoryRow>& rows() const { return m_rows; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<history::HistoryRow> m_rows;
};

// The rows after the table's own, as a loaded log's: NO the meter's sequence in its run, the
// time in local time as the log writes it, a reading's display and unit as logged; a part's
// corrected value in ohms ("unstable" for one that never settled), as a part file loads.
void appendHistoryRows(TReadingTable& table, std::span<const history::HistoryRow> rows);

} // namespace km
