// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The station database as a run writes it: one call per row, each committed before it
// returns. For a PostgreSQL store the rows go to the local SQLite file first (the spool) and a
// PgForwarder hands them on; the end of a run waits a bounded while for the server to take
// what is left and says what still waits, and where.

#include "historyrows.h"
#include "schema.h"
#include "storeurl.h"

#include <QString>

#include <functional>
#include <memory>

namespace km::history {

class PgForwarder;
class SqliteStore;

class HistoryStore {
public:
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Opens the local file (SQLite, or the spool of a PostgreSQL store). For PostgreSQL the
    // server is asked once, within connectMs: a server that refuses the station (password,
    // database, TLS, a newer schema) is null and *why; one that is away only is told through
    // note and its rows wait. note may be called from another thread.
    static std::unique_ptr<HistoryStore> open(const StoreTarget& target,
                                              std::function<void(const QString&)> note, QString* why,
                                              int connectMs = 5000);

    const StoreTarget& target() const { return m_target; }

    bool beginRun(const RunInfo& run, QString* why);
    bool addMeter(const MeterInfo& meter, QString* why);
    bool addReading(const ReadingRow& reading, QString* why);
    bool addRecord(const PartRecord& record, QString* why);
    bool endRun(const QString& ended, qint64 endedMs, QString* why);

    // PostgreSQL: waits up to ms until the server holds every row that waited (this run's and
    // any earlier run's), then stops the forwarder. Returns the rows still waiting; 0 for SQLite.
    qint64 drain(int ms);
    // PostgreSQL: waits up to ms until nothing waits, the forwarder going on.
    void settle(int ms);
    // PostgreSQL: the rows waiting in the spool for the server now; 0 for SQLite.
    qint64 waiting() const;

private:
    HistoryStore() = default;
    bool insert(TableId table, const Row& row, QString* why);

    StoreTarget m_target;
    QByteArray m_queue; // the outbox's name for the server ("" for SQLite)
    std::unique_ptr<SqliteStore> m_local;
    std::unique_ptr<PgForwarder> m_forwarder;
    RunInfo m_run;
};

// Whether this build has the station database.
bool storeAvailable();

// The spool's name for a server: its URL without the query, which holds no password.
QByteArray queueName(const StoreTarget& target);

// Every record and reading the filter selects, oldest first, read from the store itself
// (PostgreSQL: the server, not the spool). False with *why when it cannot be read.
bool readHistory(const StoreTarget& target, const HistoryFilter& filter,
                 const std::function<bool(const HistoryRow&)>& fn, QString* why);

// What stats needs of the same rows, in the same order.
bool readHistoryValues(const StoreTarget& target, const HistoryFilter& filter,
                       const std::function<bool(const HistoryValue&)>& fn, QString* why);

} // namespace km::history
