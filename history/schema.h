// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The station database's tables, once for SQLite and PostgreSQL: each table's columns with
// their kind, from which both dialects' statements are made, so a row read from the local
// file goes to the plant's server column for column.

#include <QByteArray>
#include <QList>

#include <variant>
#include <vector>

namespace km::history {

// The schema this program writes and reads. A file or server holding a higher one was made
// by a newer program and is refused.
inline constexpr int kSchemaVersion = 1;

enum class Dialect { Sqlite, Postgres };
enum class ColumnType { Text, Real, Integer };

struct Column {
    const char* name;
    ColumnType type;
    bool notNull = false;
};

enum class TableId { Runs = 0, Meters, Records, Readings };
inline constexpr int kTableCount = 4;

struct Table {
    TableId id;
    const char* name;
    std::vector<Column> columns; // the first is the key
    // After INSERT ... ON CONFLICT (key): what a second insert of the same key does.
    const char* onConflict;
};

const Table& table(TableId id);
const Table* tableNamed(QByteArrayView name);

// A value of one column: null, integer, real or UTF-8 text.
using Value = std::variant<std::monostate, qint64, double, QByteArray>;
using Row = std::vector<Value>;

// "$1" for PostgreSQL, "?1" for SQLite.
QByteArray placeholder(Dialect d, int n);
// The statements that make schema version `version` from the one before it (1: from nothing).
QList<QByteArray> migration(int version, Dialect d);
// INSERT of a whole row, a second insert of the key doing nothing (runs: taking the end).
QByteArray insertSql(const Table& t, Dialect d);
// SELECT of every column of one row by its key.
QByteArray selectByKeySql(const Table& t, Dialect d);

} // namespace km::history
