// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The plain rows turned into the tables' columns and back, and the one query `history` and
// `stats --store` run on either dialect.

#include "historyrows.h"
#include "schema.h"

namespace km::history {

Row toRow(const RunInfo& run, const QString& ended = {}, std::optional<qint64> endedMs = {});
Row toRow(const MeterInfo& meter);
Row toRow(const ReadingRow& reading);
Row toRow(const PartRecord& record);

// The records and readings the filter selects, oldest first (per meter in the order stored),
// as the columns rowFromQuery reads; *params gets the values for the placeholders.
QByteArray querySql(const HistoryFilter& filter, Dialect d, Row* params);
HistoryRow rowFromQuery(const Row& columns);
// The same rows in the same order, only their value, the meter's verdict and the time.
QByteArray valuesSql(const HistoryFilter& filter, Dialect d, Row* params);
HistoryValue valueFromQuery(const Row& columns);

} // namespace km::history
