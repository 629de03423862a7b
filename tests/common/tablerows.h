// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reading tables filled with rows a test describes.

#include "readingtable.h"

#include <QByteArray>

#include <optional>

namespace km::test {

// One row as the table stores it: the number and the four texts in Windows-1252.
struct TableRow {
    std::optional<qint32> no;
    QByteArray time, main, unit, sub;
};

// Appends count rows, row(i) for i from 0.
template <typename RowOf> void fillTable(TReadingTable& t, int count, RowOf row) {
    for (int i = 0; i < count; ++i) {
        const TableRow r = row(i);
        t.appendRow(r.no, {r.time, r.main, r.unit, r.sub});
    }
}

} // namespace km::test
