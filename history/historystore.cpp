// SPDX-License-Identifier: GPL-3.0-or-later
#include "historystore.h"

#include "pgclient.h"
#include "pgforwarder.h"
#include "rows.h"
#include "sqlitestore.h"

#include <QDeadlineTimer>

namespace km::history {

// Builds with the store always have it; the Windows build answers false.
bool storeAvailable() {
    return true;
}

QByteArray queueName(const StoreTarget& t) {
    if (t.kind != StoreTarget::Kind::Postgres) return {};
    return "postgresql://" + t.pgParam("user") + '@' + t.pgParam("host") + ':' + t.pgParam("port") + '/' +
           t.pgParam("dbname");
}

HistoryStore::~HistoryStore() {
    // Stopping the forwarder joins its thread, so no batch is in flight as the store goes; a
    // forwarder that drain already stopped has no thread left to join.
    m_forwarder.reset(); // joined before the local file closes
}

std::unique_ptr<HistoryStore> HistoryStore::open(const StoreTarget& target,
                                                 std::function<void(const QString&)> note, QString* why,
                                                 int connectMs) {
    std::unique_ptr<HistoryStore> store(new HistoryStore);
    store->m_target = target;
    // The local file is opened first for every kind; if it cannot be opened, nothing else is
    // tried.
    store->m_local = SqliteStore::open(target.path, why);
    if (!store->m_local) return nullptr;
    if (target.kind != StoreTarget::Kind::Postgres) return store;
    QByteArray password;
    // The password is read from the environment and handed both to the probe below and to the
    // forwarder.
    if (!pgPasswordFromEnvironment(&password, why)) return nullptr;
    store->m_queue = queueName(target);
    // Asked once before logging starts, so a station the server will never take ends at once.
    PgClient::Failure failure = PgClient::Failure::None;
    std::unique_ptr<PgClient> client = PgClient::connect(target, password, connectMs, nullptr, &failure, why);
    // The schema is checked only when the connection was made; an away server leaves failure as
    // Away and skips it.
    if (client) client->ensureSchema(&failure, why);
    if (failure == PgClient::Failure::Refused) {
        *why = QStringLiteral("PostgreSQL at %1: %2").arg(target.pgWhere(), *why);
        return nullptr;
    }
    // The probe's connection is dropped, because the forwarder makes its own on its thread.
    client.reset();
    store->m_forwarder = std::make_unique<PgForwarder>(target, password, store->m_queue, note);
    if (failure == PgClient::Failure::Away) {
        // Said here once; the forwarder says when it is back.
        note(QStringLiteral("PostgreSQL at %1 is away (%2): rows wait in %3")
                 .arg(target.pgWhere(), *why, target.path));
        // Starting away records the reason, so the forwarder stays quiet while that reason repeats
        // and notes when it reconnects.
        store->m_forwarder->startAway(*why);
        // The store did open, so the caller must not see a failure message.
        why->clear();
    } else {
        store->m_forwarder->start();
    }
    return store;
}

bool HistoryStore::insert(TableId tableId, const Row& row, QString* why) {
    // Each row is committed to the local file first, under the queue name (empty for SQLite); the
    // forwarder is woken only after that succeeds.
    if (!m_local->insert(tableId, row, m_queue, why)) return false;
    if (m_forwarder) m_forwarder->wake();
    return true;
}

bool HistoryStore::beginRun(const RunInfo& run, QString* why) {
    // The run is kept so endRun can write its row again with the end added.
    m_run = run;
    return insert(TableId::Runs, toRow(run), why);
}

bool HistoryStore::addMeter(const MeterInfo& meter, QString* why) {
    return insert(TableId::Meters, toRow(meter), why);
}

bool HistoryStore::addReading(const ReadingRow& reading, QString* why) {
    return insert(TableId::Readings, toRow(reading), why);
}

bool HistoryStore::addRecord(const PartRecord& record, QString* why) {
    return insert(TableId::Records, toRow(record), why);
}

bool HistoryStore::endRun(const QString& ended, qint64 endedMs, QString* why) {
    // Built from the RunInfo saved by beginRun; without beginRun it is a default one.
    return insert(TableId::Runs, toRow(m_run, ended, endedMs), why);
}

qint64 HistoryStore::waiting() const {
    return m_forwarder ? m_local->pendingCount(m_queue) : 0;
}

void HistoryStore::settle(int ms) {
    if (!m_forwarder) return;
    // Waits in slices of at most 200 ms and counts again after each; waitForProgress returns early
    // when the forwarder moves. An ms of 500 gives slices of 200, 200 and 100.
    const QDeadlineTimer deadline(ms);
    while (m_local->pendingCount(m_queue) > 0 && !deadline.hasExpired())
        m_forwarder->waitForProgress(int(std::min<qint64>(deadline.remainingTime(), 200)));
}

qint64 HistoryStore::drain(int ms) {
    if (!m_forwarder) return 0;
    settle(ms);
    // Stopping joins the thread, so the count returned is final.
    m_forwarder->stop();
    return m_local->pendingCount(m_queue);
}

namespace {

// One statement (made for the store's dialect) over the store itself, each row's columns to fn.
bool readRows(const StoreTarget& target, const std::function<QByteArray(Dialect, Row*)>& makeSql,
              const std::function<bool(const Row&)>& fn, QString* why) {
    // makeSql fills params for the chosen dialect.
    Row params;
    if (target.kind == StoreTarget::Kind::Sqlite) {
        std::unique_ptr<SqliteStore> store = SqliteStore::openForReading(target.path, why);
        return store && store->select(makeSql(Dialect::Sqlite, &params), params, fn, why);
    }
    if (target.kind != StoreTarget::Kind::Postgres) {
        *why = QStringLiteral("no store to read (--store none)");
        return false;
    }
    QByteArray password;
    if (!pgPasswordFromEnvironment(&password, why)) return false;
    PgClient::Failure failure = PgClient::Failure::None;
    // A read has its own connection, with a 10 s connect time-out and no stop flag; the spool is
    // never read here.
    std::unique_ptr<PgClient> client = PgClient::connect(target, password, 10000, nullptr, &failure, why);
    if (!client) {
        *why = QStringLiteral("PostgreSQL at %1: %2").arg(target.pgWhere(), *why);
        return false;
    }
    // A long read is no frozen server: the time-out covers one batch, not the whole.
    if (!client->stream(makeSql(Dialect::Postgres, &params), params, 600000, why, fn)) {
        *why = QStringLiteral("PostgreSQL at %1: %2").arg(target.pgWhere(), *why);
        return false;
    }
    return true;
}

} // namespace

bool readHistory(const StoreTarget& target, const HistoryFilter& filter,
                 const std::function<bool(const HistoryRow&)>& fn, QString* why) {
    // Each row becomes a HistoryRow as it streams; the lambdas capture by reference and live only
    // for this call.
    return readRows(
        target, [&](Dialect d, Row* params) { return querySql(filter, d, params); },
        [&](const Row& r) { return fn(rowFromQuery(r)); }, why);
}

bool readHistoryValues(const StoreTarget& target, const HistoryFilter& filter,
                       const std::function<bool(const HistoryValue&)>& fn, QString* why) {
    return readRows(
        target, [&](Dialect d, Row* params) { return valuesSql(filter, d, params); },
        [&](const Row& r) { return fn(valueFromQuery(r)); }, why);
}

} // namespace km::history
