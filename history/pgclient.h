// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One connection to a plant's PostgreSQL server through libpq, never waiting longer than it
// is told: the connection made and every statement run without blocking, so a server that
// froze or vanished costs a bounded while and a stop request is seen within 100 ms.

#include "schema.h"
#include "storeurl.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

struct pg_conn;

namespace km::history {

class PgClient {
public:
    // Away: the server is not there now (down, restarting, unreachable), worth trying again.
    // Refused: it will not take this station as set up (password, database, TLS, rights).
    enum class Failure { None, Away, Refused };

    ~PgClient();
    PgClient(const PgClient&) = delete;
    PgClient& operator=(const PgClient&) = delete;

    // Null, with *failure and a one-line *why, when no connection could be had within timeoutMs
    // or before *stop turned true.
    static std::unique_ptr<PgClient> connect(const StoreTarget& target, const QByteArray& password,
                                             int timeoutMs, const std::atomic_bool* stop, Failure* failure,
                                             QString* why);

    // The tables made if missing, in one transaction under an advisory lock, so stations
    // starting together do not race; a server holding a newer schema is refused.
    bool ensureSchema(Failure* failure, QString* why);

    // One statement with its parameters; each row of its result to onRow, which may stop it by
    // returning false. False, with *why, on an error or when the
    // server gave no answer within timeoutMs (the connection is then no use).
    bool exec(const QByteArray& sql, const Row& params, int timeoutMs, QString* why,
              const std::function<bool(const Row&)>& onRow = {});
    // A query of any size, read through a cursor a batch of rows at a time, so neither side
    // holds the whole result; each row to onRow (false stops).
    bool stream(const QByteArray& sql, const Row& params, int timeoutMs, QString* why,
                const std::function<bool(const Row&)>& onRow);
    bool ok() const;

private:
    PgClient() = default;
    bool waitSocket(bool forWrite, qint64 deadlineMs);

    pg_conn* m_conn = nullptr;
    const std::atomic_bool* m_stop = nullptr;
    QString m_where;
};

// How a connection failure should be taken, from libpq's message.
PgClient::Failure classifyPgFailure(const QString& message);

} // namespace km::history
