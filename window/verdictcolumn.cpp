// SPDX-License-Identifier: GPL-3.0-or-later
#include "verdictcolumn.h"

#include "readingtable.h"

namespace km {

TVerdictColumn::TVerdictColumn(TReadingTable* table, QObject* parent)
    : QIdentityProxyModel(parent), m_table(table) {
    setSourceModel(table);
    // Taken from the limits at construction, so a table that already has limits shows the column
    // at once, with no insert notification.
    m_shown = table->limits().isSet();
    connect(table, &TReadingTable::limitsChanged, this, &TVerdictColumn::limitsChanged);
}

int TVerdictColumn::column() {
    // Equals the table's column count, so it is one past the table's last column. Five columns 0–4
    // put the verdict at 5.
    return TReadingTable::ColumnCount;
}

QString TVerdictColumn::verdictText(const TReadingTable& table, qsizetype row) {
    // Any verdict other than Pass or Fail ends as "no value".
    switch (table.limitsVerdict(row)) {
    case Verdict::Pass:
        return QStringLiteral("PASS");
    case Verdict::Fail:
        return QStringLiteral("FAIL");
    case Verdict::None:
        break;
    }
    return QStringLiteral("no value");
}

// Only a switch between set and unset inserts or removes the column. Limits that change while set
// only refresh every row's verdict cell. With zero rows nothing is emitted, since index(-1, …)
// would be invalid.
void TVerdictColumn::limitsChanged() {
    const bool shown = m_table->limits().isSet();
    if (shown && !m_shown) {
        beginInsertColumns({}, column(), column());
        // Flipped between begin and end, so views querying after endInsertColumns see the new
        // count.
        m_shown = true;
        endInsertColumns();
    } else if (!shown && m_shown) {
        beginRemoveColumns({}, column(), column());
        m_shown = false;
        endRemoveColumns();
    } else if (shown && rowCount() > 0) {
        emit dataChanged(index(0, column()), index(rowCount() - 1, column()));
    }
}

int TVerdictColumn::columnCount(const QModelIndex& parent) const {
    // Rows have no children, so any valid parent has no columns.
    if (parent.isValid()) return 0;
    return QIdentityProxyModel::columnCount(parent) + (m_shown ? 1 : 0);
}

QModelIndex TVerdictColumn::index(int row, int column, const QModelIndex& parent) const {
    // The table has no such column, so the index is made here. Out-of-range rows give an invalid
    // index.
    if (m_shown && column == TVerdictColumn::column() && !parent.isValid()) {
        if (row < 0 || row >= rowCount()) return {};
        return createIndex(row, column);
    }
    return QIdentityProxyModel::index(row, column, parent);
}

QModelIndex TVerdictColumn::parent(const QModelIndex& child) const {
    // Verdict cells are top-level.
    if (isVerdict(child)) return {};
    return QIdentityProxyModel::parent(child);
}

QModelIndex TVerdictColumn::sibling(int row, int column, const QModelIndex& idx) const {
    // Routed through index() so a sibling in the verdict column is also made by this proxy, not
    // mapped through the table.
    return index(row, column, idx.parent());
}

QModelIndex TVerdictColumn::mapToSource(const QModelIndex& proxyIndex) const {
    // No table cell lies behind a verdict cell, so the table is never asked for this column.
    if (isVerdict(proxyIndex)) return {};
    return QIdentityProxyModel::mapToSource(proxyIndex);
}

QVariant TVerdictColumn::data(const QModelIndex& index, int role) const {
    if (!isVerdict(index)) return QIdentityProxyModel::data(index, role);
    // Worked out from the table on every read, not stored.
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return verdictText(*m_table, index.row());
    if (role == Qt::TextAlignmentRole) return int(Qt::AlignCenter);
    return {};
}

QVariant TVerdictColumn::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && m_shown && section == column()) {
        if (role == Qt::DisplayRole) return QStringLiteral("Verdict");
        if (role == Qt::ToolTipRole)
            return QStringLiteral("The reading against the limits set in the trend window");
        return {};
    }
    return QIdentityProxyModel::headerData(section, orientation, role);
}

Qt::ItemFlags TVerdictColumn::flags(const QModelIndex& index) const {
    // Selectable but not editable.
    if (isVerdict(index)) return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return QIdentityProxyModel::flags(index);
}

} // namespace km
