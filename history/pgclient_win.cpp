// SPDX-License-Identifier: GPL-3.0-or-later
// The Windows build has no libpq: a PostgreSQL store is refused (the command line says so before
// this is reached); the SQLite store is the same code as everywhere.
#include "pgclient.h"

namespace km::history {

namespace {
QString notHere() {
    return QStringLiteral("PostgreSQL is not available in this build");
}
} // namespace

bool postgresAvailable() {
    return false;
}

PgClient::~PgClient() = default;

std::unique_ptr<PgClient> PgClient::connect(const StoreTarget&, const QByteArray&, int,
                                            const std::atomic_bool*, Failure* failure, QString* why) {
    *failure = Failure::Refused;
    *why = notHere();
    return nullptr;
}

bool PgClient::ensureSchema(Failure* failure, QString* why) {
    *failure = Failure::Refused;
    *why = notHere();
    return false;
}

bool PgClient::exec(const QByteArray&, const Row&, int, QString* why,
                    const std::function<bool(const Row&)>&) {
    *why = notHere();
    return false;
}

bool PgClient::stream(const QByteArray&, const Row&, int, QString* why,
                      const std::function<bool(const Row&)>&) {
    *why = notHere();
    return false;
}

bool PgClient::ok() const {
    return false;
}

} // namespace km::history
