// SPDX-License-Identifier: GPL-3.0-or-later
#include "historymodel.h"

#include "cp1252.h"
#include "readingtable.h"

#include <QDateTime>

#include <limits>

namespace km {

namespace {

using history::HistoryRow;

// Maps a Column value to the row's text. Kind reads "record" or "reading", and any other column
// number, ColumnCount included, gives an empty string. Both the display and the tooltip roles use
// it.
QString columnText(const HistoryRow& r, int column) {
    switch (column) {
    case HistoryModel::cTime:
        return r.time;
    case HistoryModel::cKind:
        return r.kind == HistoryRow::Kind::Record ? QStringLiteral("record") : QStringLiteral("reading");
    case HistoryModel::cMeter:
        return r.meterSerial;
    case HistoryModel::cPart:
        return r.partId;
    case HistoryModel::cLot:
        return r.lot;
    case HistoryModel::cOperator:
        return r.operatorName;
    case HistoryModel::cValue:
        return r.display;
    case HistoryModel::cUnit:
        return r.unit;
    case HistoryModel::cVerdict:
        return r.verdict;
    default:
        return {};
    }
}

// The table reads plain decimals, never an exponent.
QString plainDecimal(double v) {
    // Fixed notation with ten decimals never yields an exponent. The loop then chops trailing
    // zeros but stops at a single zero after the point: 0.5 gives "0.5000000000" and then "0.5",
    // while 12 gives "12.0000000000" and then "12.0".
    QString text = QString::number(v, 'f', 10);
    while (text.endsWith(u'0') && !text.endsWith(QLatin1String(".0")))
        text.chop(1);
    return text;
}

// Only the exact upper-case texts map to a verdict. Empty, lower-case or any other comparator text
// gives Verdict::None.
Verdict verdictOf(const QString& text) {
    if (text == QLatin1String("PASS")) return Verdict::Pass;
    if (text == QLatin1String("FAIL")) return Verdict::Fail;
    return Verdict::None;
}

} // namespace

HistoryModel::HistoryModel(QObject* parent) : QAbstractTableModel(parent) {}

void HistoryModel::setRows(std::vector<history::HistoryRow> rows) {
    // The reset brackets the swap, so attached views drop their old indexes and ask again for
    // counts and data.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int HistoryModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: only the invalid root has rows.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int HistoryModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant HistoryModel::data(const QModelIndex& index, int role) const {
    // Only the row is bounds-checked here. An out-of-range column falls through to columnText's
    // empty default.
    if (!index.isValid() || index.row() >= int(m_rows.size())) return {};
    // The tooltip repeats the cell, so a value cut off by a narrow column can still be read whole.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return columnText(m_rows[std::size_t(index.row())], index.column());
    if (role == Qt::TextAlignmentRole && index.column() == cValue)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // Vertical headers, other roles and out-of-range sections go to the base class, so kTitles is
    // only indexed with 0 to ColumnCount-1. Its order must follow the Column enum.
    if (orientation == Qt::Vertical || role != Qt::DisplayRole || section < 0 || section >= ColumnCount)
        return QAbstractTableModel::headerData(section, orientation, role);
    // The command's names; its "display" is the value as the meter showed it.
    static const char* const kTitles[ColumnCount] = {"Time",     "Kind",  "Meter", "Part",   "Lot",
                                                     "Operator", "Value", "Unit",  "Verdict"};
    return QString::fromLatin1(kTitles[section]);
}

void appendHistoryRows(TReadingTable& table, std::span<const history::HistoryRow> rows) {
    // The Bulk object lives for the whole loop, so every row below is appended within its scope.
    const TReadingTable::Bulk bulk(table);
    for (const HistoryRow& r : rows) {
        const bool record = r.kind == HistoryRow::Kind::Record;
        QString main = r.display, unit = r.unit;
        // A record's cell is its corrected ohms in plain decimals with the unit forced to "Ohm".
        // It becomes "unstable" when the verdict says so or no ohms value is present. A reading
        // keeps its display and unit as logged.
        if (record) {
            unit = QStringLiteral("Ohm");
            main = r.verdict == QLatin1String("unstable") || !r.ohms ? QStringLiteral("unstable")
                                                                     : plainDecimal(*r.ohms);
        }
        // timeMs is turned into local time in the log's format, and every cell is encoded to
        // cp1252 bytes before it reaches the table.
        const QByteArray time =
            cp1252::encode(QDateTime::fromMSecsSinceEpoch(r.timeMs).toString(u"yyyy-MM-dd hh:mm:ss"));
        const QByteArray mainBytes = cp1252::encode(main), unitBytes = cp1252::encode(unit);
        // A negative sequence, or one beyond qint32's range, leaves the row without a number
        // rather than wrapping.
        const std::optional<qint32> no = r.seq >= 0 && r.seq <= std::numeric_limits<qint32>::max()
                                             ? std::optional<qint32>(qint32(r.seq))
                                             : std::nullopt;
        // The fourth cell is empty. Records carry no verdict, and readings take theirs from the
        // comparator text.
        table.appendRow(no, {time, mainBytes, unitBytes, QByteArrayView()},
                        record ? Verdict::None : verdictOf(r.comparator));
    }
}

} // namespace km
