// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The station database in one SQLite file (SQLite's own C library): WAL, every row committed
// and synced before insert returns, so a row the program showed survives a power cut. The
// same file is the spool of a PostgreSQL store: each row stored for a server also gets a line
// in `outbox`, taken off only once the server holds it.
//
// One SqliteStore is one connection, used by one thread at a time; the forwarder's thread
// opens its own.

#include "historyrows.h"
#include "schema.h"

#include <QString>

#include <functional>
#include <memory>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace km::history {

struct OutboxEntry {
    qint64 seq = 0;
    TableId table = TableId::Readings;
    QByteArray key;
};

class SqliteStore {
public:
    ~SqliteStore();
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    // Opens (creating the file and its folder when missing) and brings the schema up to date.
    // Null, and *why as one line, when it cannot be used: a file made by a newer program, not
    // a database, not writable.
    static std::unique_ptr<SqliteStore> open(const QString& path, QString* why);
    // For reading back only: never creates the file nor changes its schema.
    static std::unique_ptr<SqliteStore> openForReading(const QString& path, QString* why);

    const QString& path() const { return m_path; }

    // One row, committed; with an outbox target also its line there, in the same transaction.
    // A key stored before is left as it was (runs: their end taken), true all the same.
    bool insert(TableId table, const Row& row, const QByteArray& outboxTarget, QString* why);

    // The oldest lines waiting for target.
    bool pending(const QByteArray& target, int limit, std::vector<OutboxEntry>* out, QString* why);
    qint64 pendingCount(const QByteArray& target);
    // The row a line names; false when it is gone.
    bool load(TableId table, const QByteArray& key, Row* row, QString* why);
    // Takes the lines up to seq (inclusive) off target's queue.
    bool done(const QByteArray& target, qint64 upToSeq, QString* why);

    // Runs querySql's statement; each row to fn (false from fn stops).
    bool query(const HistoryFilter& filter, const std::function<bool(const HistoryRow&)>& fn, QString* why);
    // Any statement with its parameters; each row's columns to fn (false from fn stops).
    bool select(const QByteArray& sql, const Row& params, const std::function<bool(const Row&)>& fn,
                QString* why);

    // The schema version the file holds.
    int schemaVersion();

private:
    SqliteStore() = default;
    static std::unique_ptr<SqliteStore> openWith(const QString& path, bool writable, QString* why);
    bool exec(const char* sql, QString* why);
    sqlite3_stmt* statement(const QByteArray& sql, QString* why); // cached
    QString error() const;
    bool migrate(QString* why);

    sqlite3* m_db = nullptr;
    QString m_path;
    std::vector<std::pair<QByteArray, sqlite3_stmt*>> m_statements;
};

} // namespace km::history
