// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Hands what waits in the local spool to a plant's PostgreSQL server, on a thread of its own,
// so logging never waits for the network. Rows go in the order they were stored (so in order
// per meter), a batch per transaction; a line leaves the spool only after the server
// committed its row, and the server ignores a key it holds (ON CONFLICT), so a crash between
// the two sends the row again and it is stored once. A server that is away is tried again
// after 1, 2, 4, 4, ... s, for as long as the forwarder lives.

#include "storeurl.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace km::history {

class PgForwarder {
public:
    // note: one line for the user (lost, back); called on the forwarder's thread.
    PgForwarder(StoreTarget target, QByteArray password, QByteArray queue,
                std::function<void(const QString&)> note);
    ~PgForwarder(); // stops and joins (within about the statement time-out)
    PgForwarder(const PgForwarder&) = delete;
    PgForwarder& operator=(const PgForwarder&) = delete;

    // The server was found away before start (and said so): the forwarder says only when it is back.
    void startAway(const QString& why);
    void start();
    // Something new waits.
    void wake();
    // Blocks until sent() changes or ms pass; the drain at the end waits on it.
    void waitForProgress(int ms);
    void stop();
    bool away() const { return m_away.load(); }
    QString lastProblem() const;

private:
    void run();
    bool sendBatch(class SqliteStore& spool, class PgClient& client, bool* empty, QString* why);
    void sleepFor(int ms);

    StoreTarget m_target;
    QByteArray m_password;
    QByteArray m_queue;
    std::function<void(const QString&)> m_note;
    std::thread m_thread;
    std::atomic_bool m_stop{false};
    std::atomic_bool m_away{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_wakeCv, m_progressCv;
    bool m_woken = false;
    quint64 m_progress = 0;
    QString m_problem;
};

} // namespace km::history
