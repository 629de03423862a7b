// SPDX-License-Identifier: GPL-3.0-or-later
#include "pgforwarder.h"

#include "pgclient.h"
#include "sqlitestore.h"

#include <QThread>

namespace km::history {

namespace {
// Lines taken from the spool and sent in one server transaction.
constexpr int kBatch = 256;
constexpr int kConnectMs = 5000;
// Bounds each statement of a batch, BEGIN and COMMIT included.
constexpr int kStatementMs = 15000;
} // namespace

// Nothing runs until start or startAway.
PgForwarder::PgForwarder(StoreTarget target, QByteArray password, QByteArray queue,
                         std::function<void(const QString&)> note)
    : m_target(std::move(target)), m_password(std::move(password)), m_queue(std::move(queue)),
      m_note(std::move(note)) {}

PgForwarder::~PgForwarder() {
    stop();
}

void PgForwarder::start() {
    m_thread = std::thread([this] { run(); });
}

void PgForwarder::startAway(const QString& why) {
    // Set before the thread starts, so a first failed connection with the same reason is not noted
    // again.
    m_away = true;
    {
        std::lock_guard lock(m_mutex);
        m_problem = why;
    }
    start();
}

void PgForwarder::stop() {
    {
        std::lock_guard lock(m_mutex);
        // The flag is set under the mutex, so a waiter between its check and its sleep cannot miss
        // the notify; a second call finds no thread to join.
        m_stop = true;
    }
    m_wakeCv.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void PgForwarder::wake() {
    {
        std::lock_guard lock(m_mutex);
        // Remembered, so a wake that comes before the thread waits is not lost.
        m_woken = true;
    }
    m_wakeCv.notify_all();
}

// Returns when m_progress moves (after each batch, each problem and the thread's end), on stop, or
// after ms.
void PgForwarder::waitForProgress(int ms) {
    std::unique_lock lock(m_mutex);
    const quint64 seen = m_progress;
    m_progressCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_progress != seen || m_stop; });
}

QString PgForwarder::lastProblem() const {
    std::lock_guard lock(m_mutex);
    return m_problem;
}

void PgForwarder::sleepFor(int ms) {
    std::unique_lock lock(m_mutex);
    // Only stop cuts the back-off short; wake does not.
    m_wakeCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_stop.load(); });
}

bool PgForwarder::sendBatch(SqliteStore& spool, PgClient& client, bool* empty, QString* why) {
    // Any false leaves every line in the spool; run then drops the connection, which ends the open
    // transaction, so the whole batch is sent again.
    std::vector<OutboxEntry> batch;
    if (!spool.pending(m_queue, kBatch, &batch, why)) return false;
    *empty = batch.empty();
    if (batch.empty()) return true;
    if (!client.exec("BEGIN", {}, kStatementMs, why)) return false;
    Row row;
    for (const OutboxEntry& e : batch) {
        QString missing;
        if (!spool.load(e.table, e.key, &row, &missing)) {
            if (!missing.isEmpty()) {
                *why = missing;
                return false;
            }
            continue; // a line whose row is gone (removed by hand): nothing to send
        }
        if (!client.exec(insertSql(table(e.table), Dialect::Postgres), row, kStatementMs, why)) return false;
    }
    if (!client.exec("COMMIT", {}, kStatementMs, why)) return false;
    // Committed on the server: only now do the lines leave the spool.
    return spool.done(m_queue, batch.back().seq, why);
}

void PgForwarder::run() {
    QString why;
    // The thread opens its own handle on the file that the store writes.
    std::unique_ptr<SqliteStore> spool = SqliteStore::open(m_target.path, &why);
    if (!spool) {
        m_note(QStringLiteral("the spool cannot be read: %1").arg(why));
        return;
    }
    std::unique_ptr<PgClient> client;
    int backoffMs = 1000;
    auto setProblem = [this](const QString& p) {
        std::lock_guard lock(m_mutex);
        m_problem = p;
        ++m_progress;
        m_progressCv.notify_all();
    };
    while (!m_stop) {
        if (!client) {
            PgClient::Failure failure = PgClient::Failure::None;
            client = PgClient::connect(m_target, m_password, kConnectMs, &m_stop, &failure, &why);
            if (client && !client->ensureSchema(&failure, &why)) client.reset();
            if (!client) {
                if (m_stop) break;
                // Noted only when the server first goes away or the reason changes.
                if (!m_away.exchange(true) || why != lastProblem())
                    m_note(QStringLiteral("PostgreSQL at %1 is away (%2): rows wait in %3")
                               .arg(m_target.pgWhere(), why, m_target.path));
                setProblem(why);
                sleepFor(backoffMs);
                // The back-off runs 1, 2, 4, 4 s and goes back to 1 s once a connection is made.
                backoffMs = std::min(backoffMs * 2, 4000);
                continue;
            }
            backoffMs = 1000;
            if (m_away.exchange(false))
                m_note(QStringLiteral("PostgreSQL at %1 is back; sending the %2 rows that wait")
                           .arg(m_target.pgWhere())
                           .arg(spool->pendingCount(m_queue)));
            setProblem({});
        }
        bool empty = false;
        if (!sendBatch(*spool, *client, &empty, &why)) {
            if (m_stop) break;
            client.reset();
            if (!m_away.exchange(true))
                m_note(QStringLiteral("PostgreSQL at %1 is away (%2): rows wait in %3")
                           .arg(m_target.pgWhere(), why, m_target.path));
            setProblem(why);
            sleepFor(backoffMs);
            continue;
        }
        std::unique_lock lock(m_mutex);
        ++m_progress;
        m_progressCv.notify_all();
        if (empty) {
            // With nothing left, sleeps until an insert wakes it or stop comes; a batch that found
            // rows loops again at once.
            m_wakeCv.wait(lock, [&] { return m_woken || m_stop.load(); });
            m_woken = false;
        }
    }
    std::lock_guard lock(m_mutex);
    // One last step, so that waitForProgress returns once the thread is gone.
    ++m_progress;
    m_progressCv.notify_all();
}

} // namespace km::history
