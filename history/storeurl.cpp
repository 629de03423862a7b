// SPDX-License-Identifier: GPL-3.0-or-later
#include "storeurl.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace km::history {

QByteArray StoreTarget::pgParam(const char* key) const {
    for (const auto& [k, v] : pgParams)
        if (k == key) return v;
    return {};
}

QString StoreTarget::pgWhere() const {
    return QStringLiteral("%1:%2/%3")
        .arg(QString::fromUtf8(pgParam("host")), QString::fromUtf8(pgParam("port")),
             QString::fromUtf8(pgParam("dbname")));
}

QString defaultStorePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/km305/station.sqlite");
}

QString defaultSpoolPath() {
    return defaultStorePath();
}

namespace {

// The query keywords passed through to libpq as its users know them; nothing that could
// carry a password or change which program libpq runs.
const char* const kPassedThrough[] = {"sslmode",         "sslrootcert",         "sslcert", "sslkey", "sslcrl",
                                      "connect_timeout", "target_session_attrs"};

} // namespace

bool parseStoreUrl(const QString& text, StoreTarget* out, QString* why) {
    StoreTarget t;
    t.url = text;
    if (text == QLatin1String("none")) {
        *out = t;
        return true;
    }
    if (text.startsWith(QLatin1String("sqlite:"))) {
        t.kind = StoreTarget::Kind::Sqlite;
        t.path = text.mid(7);
        if (t.path.startsWith(QLatin1String("//"))) t.path = QUrl(text).toLocalFile();
        if (t.path.isEmpty()) {
            *why = QStringLiteral("sqlite: needs a file, sqlite:PATH");
            return false;
        }
        *out = t;
        return true;
    }
    if (!text.startsWith(QLatin1String("postgresql://")) && !text.startsWith(QLatin1String("postgres://"))) {
        *why = QStringLiteral("none, sqlite:PATH or postgresql://USER@HOST[:PORT]/DB, not %1").arg(text);
        return false;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        *why = QStringLiteral("not a URL: %1").arg(url.errorString());
        return false;
    }
    // The authority as typed: QUrl forgives what a user should be told about.
    const QString authority = text.section(QLatin1String("://"), 1).section(u'/', 0, 0).section(u'?', 0, 0);
    const QString userInfo = authority.contains(u'@') ? authority.section(u'@', 0, -2) : QString();
    if (userInfo.contains(u':')) {
        *why = QStringLiteral("no password in the URL (anyone on this machine can read a command line); "
                              "set KM305_PG_PASSWORD or KM305_PG_PASSWORD_FILE, or use ~/.pgpass");
        return false;
    }
    if (authority.endsWith(u':')) {
        *why = QStringLiteral("a port left empty");
        return false;
    }
    if (url.userName().isEmpty() || url.host().isEmpty()) {
        *why = QStringLiteral("postgresql://USER@HOST[:PORT]/DB: the user and the host are needed");
        return false;
    }
    const QString db = url.path().mid(1);
    if (db.isEmpty() || db.contains(u'/')) {
        *why = QStringLiteral("postgresql://USER@HOST[:PORT]/DB: one database name after the host");
        return false;
    }
    t.kind = StoreTarget::Kind::Postgres;
    t.pgParams = {{"host", url.host().toUtf8()},
                  {"port", QByteArray::number(url.port(5432))},
                  {"dbname", db.toUtf8()},
                  {"user", url.userName().toUtf8()}};
    const QUrlQuery query(url);
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
        const QByteArray k = key.toUtf8();
        if (std::find(std::begin(kPassedThrough), std::end(kPassedThrough), k) == std::end(kPassedThrough)) {
            *why = QStringLiteral("unknown parameter %1 (sslmode, sslrootcert, sslcert, sslkey, sslcrl, "
                                  "connect_timeout, target_session_attrs)")
                       .arg(key);
            return false;
        }
        t.pgParams.append({k, value.toUtf8()});
    }
    t.path = defaultSpoolPath();
    *out = t;
    return true;
}

bool pgPasswordFromEnvironment(QByteArray* password, QString* why) {
    password->clear();
    if (qEnvironmentVariableIsSet("KM305_PG_PASSWORD")) {
        *password = qgetenv("KM305_PG_PASSWORD");
        return true;
    }
    const QString file = qEnvironmentVariable("KM305_PG_PASSWORD_FILE");
    if (file.isEmpty()) return true;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("KM305_PG_PASSWORD_FILE: cannot read %1: %2").arg(file, f.errorString());
        return false;
    }
    QByteArray line = f.readLine(4096);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    *password = line;
    return true;
}

std::optional<qint64> parseWhen(const QString& textIn, bool endOfDay, QString* why) {
    const QString text = textIn.trimmed();
    const QDate day = QDate::fromString(text, Qt::ISODate);
    if (day.isValid() && text.size() == 10) {
        const QDateTime start = day.startOfDay();
        return endOfDay ? day.addDays(1).startOfDay().toMSecsSinceEpoch() - 1 : start.toMSecsSinceEpoch();
    }
    QString iso = text;
    if (iso.size() > 10 && iso[10] == u' ') iso[10] = u'T';
    const QDateTime t = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (t.isValid() && iso.size() >= 16 && iso[10] == u'T') return t.toMSecsSinceEpoch();
    *why = QStringLiteral("a date or a time, 2026-12-14 or 2026-12-14T08:30 (local; Z or +01:00 for "
                          "another zone), not %1")
               .arg(textIn);
    return std::nullopt;
}

} // namespace km::history
