// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// km305 history [--store URL] [--lot L] [--part ID] [--meter SERIAL] [--since T] [--until T]
// [--format text|csv|jsonl] [--output FILE]: the station database's records and readings,
// oldest first; and `stats --store URL [filters]`, their SPC figures as `stats` shows a file's.

#include "cli.h"

class QTextStream;

namespace km {

// Exit status: 0; 1 when the store cannot be read or FILE written.
int RunHistory(const TCliOptions& o);
int RunHistory(const TCliOptions& o, QTextStream& out, QTextStream& err);

// The figures of every value the filter selects (a record's corrected value, a reading's
// value), judged against limits when given.
int RunStoreStats(const history::StoreTarget& store, const history::HistoryFilter& filter,
                  const Limits& limits, bool json, QTextStream& out, QTextStream& err);

} // namespace km
