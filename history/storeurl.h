// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where the station database lives, as `--store` names it: `none`, `sqlite:PATH`, or
// `postgresql://USER@HOST[:PORT]/DB[?sslmode=...]`. A password never goes in the URL (a
// command line is visible to every user): it comes from KM305_PG_PASSWORD,
// KM305_PG_PASSWORD_FILE or libpq's own ~/.pgpass.

#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace km::history {

struct StoreTarget {
    enum class Kind { None, Sqlite, Postgres };
    Kind kind = Kind::None;
    QString path; // Sqlite: the file; Postgres: the local spool
    // Postgres: libpq's connection keywords and values (host, port, dbname, user, sslmode, ...).
    QList<std::pair<QByteArray, QByteArray>> pgParams;
    QString url; // as given, for messages (never holds a password)

    bool isSet() const { return kind != Kind::None; }
    QByteArray pgParam(const char* key) const;
    // "HOST:PORT/DB" for messages.
    QString pgWhere() const;
};

// The platform's data folder: ~/.local/share/km305/station.sqlite on Linux.
QString defaultStorePath();
// For a PostgreSQL store: the local SQLite file where its rows wait (the station's own database).
QString defaultSpoolPath();

// False (and *why, one line without the option's name) for a URL that cannot be used.
bool parseStoreUrl(const QString& url, StoreTarget* out, QString* why);

// False in a build without libpq (Windows), where a postgresql:// store is refused.
bool postgresAvailable();

// The password for a PostgreSQL store from the environment: KM305_PG_PASSWORD, else the first
// line of the file KM305_PG_PASSWORD_FILE names. Empty when neither is set (libpq then reads
// ~/.pgpass). False (and *why) when the file cannot be read.
bool pgPasswordFromEnvironment(QByteArray* password, QString* why);

// --since/--until: "2026-12-14", "2026-12-14T08:30[:SS[.mmm]]" (local time) or with "Z" or an
// offset, a blank in place of the "T" too. A date alone stands for its first millisecond, or
// with endOfDay its last. Milliseconds since the epoch; nothing (and *why) for anything else.
std::optional<qint64> parseWhen(const QString& text, bool endOfDay, QString* why);

} // namespace km::history
