// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The reading log's grid and its rules: it follows the newest row unless the user scrolled
// away from it, shares a width wider than designed among its columns, keeps a dragged width
// as the column's own, puts the verdict column beside the reading it judges, and repaints
// only the rows an append brings.

#include <QTableView>

#include <vector>

namespace km {

class TLogGrid : public QTableView {
    Q_OBJECT
public:
    explicit TLogGrid(QWidget* parent = nullptr);

    void setModel(QAbstractItemModel* model) override;
    void doItemsLayout() override;
    void reset() override;

    // The columns' widths as designed for a grid designedWidth wide.
    void setDesignedWidths(const std::vector<int>& widths, int designedWidth);
    // Wider than designed: the columns share the extra width in proportion to their own.
    void stretchColumns();
    // Widths set by the program (the detached window's), which leave the dragged ones alone.
    void setColumnWidths(const std::vector<int>& widths);

    // Selects the row and scrolls to it; the grid follows new rows from then on.
    void followRow(qsizetype row);
    // A row logged: followed only while the grid's last row is in view.
    void rowLogged(qsizetype row);
    bool follows() const { return m_follows; }

protected:
    bool event(QEvent* e) override;

private:
    void placeAddedColumns(int first, int last);

    // Since the last layout: -2 nothing, -1 something other than appended rows, or the first
    // row appended.
    int m_appended = -1;
    QSize m_laidOutSize; // the viewport's at the last layout

    // Scrolled up, the user reads old rows: new ones must not pull the grid away from them.
    bool m_follows = true;
    bool m_following = false; // our own scrolling, not the user's
    // Column widths as designed or dragged, and what a wider grid adds to each.
    std::vector<int> m_base;
    std::vector<int> m_extra;
    int m_designedWidth = 0;
    bool m_sizing = false;
};

// Row height and title height so that a grid of height gridHeight shows whole rows only.
void FitGridRows(QTableView* grid, int gridHeight);

} // namespace km
