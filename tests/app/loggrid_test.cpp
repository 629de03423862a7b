// SPDX-License-Identifier: GPL-3.0-or-later
// The log grid's own rules, apart from the window: widths shared out and dragged, the verdict
// column's place.
#include "loggrid.h"

#include "readinglimits.h"
#include "readingtable.h"
#include "verdictcolumn.h"

#include <QHeaderView>

#include <gtest/gtest.h>

namespace {

using km::TLogGrid;
using km::TReadingTable;

std::vector<int> widths(const TLogGrid& grid, int columns) {
    std::vector<int> out;
    for (int c = 0; c < columns; ++c)
        out.push_back(grid.columnWidth(c));
    return out;
}

// A wider grid shares the extra width in proportion; a width the user drags is the column's
// own from then on, one the program sets is not.
TEST(LogGrid, SharesExtraWidthAndKeepsADraggedWidth) {
    TReadingTable table;
    km::TVerdictColumn model(&table);
    TLogGrid grid;
    grid.setModel(&model);
    grid.setDesignedWidths({100, 50, 50, 40, 60}, 300);
    EXPECT_EQ(widths(grid, 5), (std::vector<int>{100, 50, 50, 40, 60}));

    grid.resize(450, 200);
    grid.stretchColumns();
    EXPECT_EQ(widths(grid, 5), (std::vector<int>{150, 75, 75, 60, 90}));

    grid.setColumnWidth(1, 95);                 // dragged: 20 more than it had
    grid.setColumnWidths({10, 10, 10, 10, 10}); // the program's, as the detached window sets them
    grid.resize(300, 200);
    grid.stretchColumns();
    EXPECT_EQ(widths(grid, 5), (std::vector<int>{100, 70, 50, 40, 60}));

    // The rounding's pixels go to the column shown last.
    grid.resize(301, 200);
    grid.stretchColumns();
    int total = 0;
    for (int w : widths(grid, 5))
        total += w;
    EXPECT_EQ(total, 320 + 1);
    EXPECT_EQ(grid.columnWidth(4), 61);
}

// With limits the verdict column comes beside the unit, as wide as its words.
TEST(LogGrid, VerdictColumnBesideTheUnit) {
    TReadingTable table;
    km::TVerdictColumn model(&table);
    TLogGrid grid;
    grid.setModel(&model);
    table.setLimits(km::Limits{1.0, 2.0});
    ASSERT_EQ(model.columnCount(), 6);
    QHeaderView* header = grid.horizontalHeader();
    EXPECT_EQ(header->visualIndex(km::TVerdictColumn::column()),
              header->visualIndex(TReadingTable::aMUnit) + 1);
    EXPECT_EQ(grid.columnWidth(km::TVerdictColumn::column()),
              grid.fontMetrics().horizontalAdvance(QStringLiteral("no value")) + 16);
}

} // namespace
