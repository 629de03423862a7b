// SPDX-License-Identifier: GPL-3.0-or-later
// Apart from the connection itself, so a build without libpq (Windows) has it too.
#include "pgclient.h"

namespace km::history {

PgClient::Failure classifyPgFailure(const QString& message) {
    // The server is starting, stopping or recovering: it will take us shortly.
    if (message.contains(QLatin1String("the database system is"))) return PgClient::Failure::Away;
    static const char* const kRefusals[] = {"password authentication failed",
                                            "no password supplied",
                                            "does not exist",
                                            "SSL",
                                            "certificate",
                                            "no pg_hba.conf entry",
                                            "permission denied",
                                            "authentication",
                                            "made by a newer km305"};
    for (const char* r : kRefusals)
        if (message.contains(QLatin1String(r), Qt::CaseInsensitive)) return PgClient::Failure::Refused;
    return PgClient::Failure::Away;
}

} // namespace km::history
