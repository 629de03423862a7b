// SPDX-License-Identifier: GPL-3.0-or-later
#include "schema.h"

#include <array>

namespace km::history {

namespace {

using T = ColumnType;

// Built once on the first call and shared after that. Its order must follow TableId's values,
// because table() indexes it by the id. In each table the first column is the key: createTable
// makes it PRIMARY KEY and insertSql names it in ON CONFLICT. A column's third field marks it NOT
// NULL.
const std::array<Table, kTableCount>& tables() {
    // In the runs clause EXCLUDED is the row just offered. COALESCE keeps a stored end when the
    // new row has none, so a resend of the unended run does not clear an end already held.
    static const std::array<Table, kTableCount> all{{
        {TableId::Runs,
         "runs",
         {{"id", T::Text, true},
          {"station", T::Text, true},
          {"host", T::Text, true},
          {"started", T::Text, true},
          {"started_ms", T::Integer, true},
          {"ended", T::Text},
          {"ended_ms", T::Integer},
          {"options", T::Text, true},
          {"program_version", T::Text, true}},
         // The run's row goes again when it ends: only the end is taken from it.
         "DO UPDATE SET ended = COALESCE(EXCLUDED.ended, runs.ended), "
         "ended_ms = COALESCE(EXCLUDED.ended_ms, runs.ended_ms)"},
        {TableId::Meters,
         "meters",
         {{"serial", T::Text, true}, {"bridge", T::Text, true}, {"device", T::Text, true}},
         "DO NOTHING"},
        {TableId::Records,
         "records",
         {{"id", T::Text, true},      {"run_id", T::Text, true}, {"meter_serial", T::Text, true},
          {"seq", T::Integer, true},  {"time", T::Text, true},   {"t_ms", T::Integer, true},
          {"part_id", T::Text},       {"lot", T::Text},          {"operator", T::Text},
          {"raw_ohms", T::Real},      {"raw_display", T::Text},  {"corrected_ohms", T::Real},
          {"unit", T::Text},          {"offset_ohms", T::Real},  {"temperature_c", T::Real},
          {"material", T::Text},      {"limit_low", T::Real},    {"limit_high", T::Real},
          {"verdict", T::Text, true}, {"settle_ms", T::Integer}},
         "DO NOTHING"},
        {TableId::Readings,
         "readings",
         {{"id", T::Text, true},
          {"run_id", T::Text, true},
          {"meter_serial", T::Text, true},
          {"seq", T::Integer, true},
          {"time", T::Text, true},
          {"t_ms", T::Integer, true},
          {"row_no", T::Integer},
          {"time_text", T::Text},
          {"main", T::Text},
          {"unit", T::Text},
          {"sub", T::Text},
          {"value_ohms", T::Real},
          {"limit_low", T::Real},
          {"limit_high", T::Real},
          {"verdict", T::Text, true},
          {"comparator", T::Text, true}},
         "DO NOTHING"},
    }};
    return all;
}

// SQLite's own names are used there; on PostgreSQL, BIGINT and DOUBLE PRECISION keep the full
// range of qint64 and double.
QByteArray typeName(ColumnType t, Dialect d) {
    switch (t) {
    case T::Text:
        return "TEXT";
    case T::Real:
        return d == Dialect::Sqlite ? "REAL" : "DOUBLE PRECISION";
    case T::Integer:
        return d == Dialect::Sqlite ? "INTEGER" : "BIGINT";
    }
    // Reached only for a value outside the enum, which the switch does not cover.
    return "TEXT";
}

// Example: meters on SQLite gives CREATE TABLE IF NOT EXISTS meters (serial TEXT PRIMARY KEY,
// bridge TEXT NOT NULL, device TEXT NOT NULL). The first column gets PRIMARY KEY and never NOT
// NULL, whatever its notNull says.
QByteArray createTable(const Table& t, Dialect d) {
    QByteArray sql = QByteArray("CREATE TABLE IF NOT EXISTS ") + t.name + " (";
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const Column& c = t.columns[i];
        if (i) sql += ", ";
        sql += QByteArray(c.name) + ' ' + typeName(c.type, d);
        if (i == 0)
            sql += " PRIMARY KEY";
        else if (c.notNull)
            sql += " NOT NULL";
    }
    return sql + ')';
}

} // namespace

// There is no range check, so id must be one of the four TableId values.
const Table& table(TableId id) {
    return tables()[std::size_t(id)];
}

// A linear search over the four names; any other name gives nullptr, and pending() skips such
// lines.
const Table* tableNamed(QByteArrayView name) {
    for (const Table& t : tables())
        if (name == t.name) return &t;
    return nullptr;
}

// Both forms are numbered, so one value can be referenced twice in a statement, as whereOf's
// conditions are in querySql's two halves.
QByteArray placeholder(Dialect d, int n) {
    return (d == Dialect::Sqlite ? QByteArray("?") : QByteArray("$")) + QByteArray::number(n);
}

// Only version 1 yields statements; any other version gives an empty list. IF NOT EXISTS on every
// statement lets a rerun pass over what already exists.
QList<QByteArray> migration(int version, Dialect d) {
    QList<QByteArray> sql;
    if (version == 1) {
        for (const Table& t : tables())
            sql << createTable(t, d);
        // The t_ms and (meter_serial, t_ms) indexes serve the filter's time ranges and the
        // per-meter order. In outbox, AUTOINCREMENT keeps a seq from being reused after done()
        // deletes lines, so a new line always sorts after older ones; the (target, seq) index
        // serves pending().
        sql << "CREATE INDEX IF NOT EXISTS records_time ON records (t_ms)"
            << "CREATE INDEX IF NOT EXISTS records_part ON records (part_id)"
            << "CREATE INDEX IF NOT EXISTS records_lot ON records (lot)"
            << "CREATE INDEX IF NOT EXISTS records_meter ON records (meter_serial, t_ms)"
            << "CREATE INDEX IF NOT EXISTS readings_time ON readings (t_ms)"
            << "CREATE INDEX IF NOT EXISTS readings_meter ON readings (meter_serial, t_ms)";
        // What waits for a plant's server, in the order it was stored (SQLite only: the spool).
        if (d == Dialect::Sqlite)
            sql << "CREATE TABLE IF NOT EXISTS outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
                   "target TEXT NOT NULL, tbl TEXT NOT NULL, row_key TEXT NOT NULL)"
                << "CREATE INDEX IF NOT EXISTS outbox_target ON outbox (target, seq)";
    }
    return sql;
}

// Placeholder i+1 binds column i, so a Row must hold exactly the table's columns in order.
// Example: meters on PostgreSQL gives INSERT INTO meters (serial, bridge, device) VALUES ($1, $2,
// $3) ON CONFLICT (serial) DO NOTHING.
QByteArray insertSql(const Table& t, Dialect d) {
    QByteArray names, values;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i) {
            names += ", ";
            values += ", ";
        }
        names += t.columns[i].name;
        values += placeholder(d, int(i) + 1);
    }
    return QByteArray("INSERT INTO ") + t.name + " (" + names + ") VALUES (" + values + ") ON CONFLICT (" +
           t.columns[0].name + ") " + t.onConflict;
}

// Columns come in table order, so load() returns a Row in the same layout that toRow builds.
QByteArray selectByKeySql(const Table& t, Dialect d) {
    QByteArray names;
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i) names += ", ";
        names += t.columns[i].name;
    }
    return QByteArray("SELECT ") + names + " FROM " + t.name + " WHERE " + t.columns[0].name + " = " +
           placeholder(d, 1);
}

} // namespace km::history
