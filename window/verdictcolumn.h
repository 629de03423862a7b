// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The grid's view of the reading table: its five columns, and while limits are set a sixth,
// "Verdict", each row's limits verdict in words. The table and its saved files keep their
// five columns; only the grid shows the sixth.

#include <QIdentityProxyModel>

namespace km {

class TReadingTable;

class TVerdictColumn : public QIdentityProxyModel {
    Q_OBJECT
public:
    explicit TVerdictColumn(TReadingTable* table, QObject* parent = nullptr);

    // The column's place: after the table's own; shown only while limits are set.
    static int column();
    bool shown() const { return m_shown; }
    // "PASS", "FAIL", or "no value" for a row the limits cannot judge.
    static QString verdictText(const TReadingTable& table, qsizetype row);

    int columnCount(const QModelIndex& parent = {}) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    QModelIndex sibling(int row, int column, const QModelIndex& idx) const override;
    QModelIndex mapToSource(const QModelIndex& proxyIndex) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    void limitsChanged();
    bool isVerdict(const QModelIndex& index) const { return index.isValid() && index.column() == column(); }

    TReadingTable* m_table;
    bool m_shown = false;
};

} // namespace km
