// SPDX-License-Identifier: GPL-3.0-or-later
#include "sqlitestore.h"

#include "rows.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

namespace km::history {

namespace {

// "KM05" in the file's header, so a database of another program is never taken for ours.
constexpr int kApplicationId = 0x4B4D3035;

// Picks the bind call by the variant's type, and monostate binds NULL. SQLITE_TRANSIENT makes
// SQLite copy the text, so the QByteArray need not outlive the step. Returns SQLite's result code.
int bindValue(sqlite3_stmt* s, int index, const Value& v) {
    if (const auto* i = std::get_if<qint64>(&v)) return sqlite3_bind_int64(s, index, *i);
    if (const auto* d = std::get_if<double>(&v)) return sqlite3_bind_double(s, index, *d);
    if (const auto* b = std::get_if<QByteArray>(&v))
        return sqlite3_bind_text(s, index, b->constData(), int(b->size()), SQLITE_TRANSIENT);
    return sqlite3_bind_null(s, index);
}

// INTEGER and FLOAT map to qint64 and double, and NULL maps to monostate. Text and blobs both
// become a QByteArray of sqlite3_column_bytes bytes, read after sqlite3_column_text so the length
// counts the text form.
Value columnValue(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
        return qint64(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT:
        return sqlite3_column_double(s, i);
    case SQLITE_NULL:
        return {};
    default:
        return QByteArray(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                          sqlite3_column_bytes(s, i));
    }
}

// Resets a cached statement on every path out.
struct Using {
    sqlite3_stmt* s;
    // Reset lets the cached statement run again. Clearing the bindings makes a parameter left from
    // an earlier call read as NULL instead of carrying over into the next one.
    ~Using() {
        if (s) {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    }
};

} // namespace

// Every cached statement is finalized before the connection closes, since sqlite3_close will not
// close while prepared statements remain.
SqliteStore::~SqliteStore() {
    for (auto& [sql, s] : m_statements)
        sqlite3_finalize(s);
    if (m_db) sqlite3_close(m_db);
}

QString SqliteStore::error() const {
    return QString::fromUtf8(sqlite3_errmsg(m_db));
}

// The message SQLite allocates is freed with sqlite3_free; when SQLite gives none, the
// connection's last error is used instead.
bool SqliteStore::exec(const char* sql, QString* why) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    *why = QStringLiteral("%1: %2").arg(m_path, QString::fromUtf8(message ? message : sqlite3_errmsg(m_db)));
    sqlite3_free(message);
    return false;
}

// Looked up by exact SQL text with a linear scan. A new text is prepared and kept until the store
// is destroyed, so each distinct statement text, such as each filter combination, adds one entry.
sqlite3_stmt* SqliteStore::statement(const QByteArray& sql, QString* why) {
    for (auto& [text, s] : m_statements)
        if (text == sql) return s;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.constData(), int(sql.size()), &s, nullptr) != SQLITE_OK) {
        *why = QStringLiteral("%1: %2").arg(m_path, error());
        return nullptr;
    }
    m_statements.emplace_back(sql, s);
    return s;
}

int SqliteStore::schemaVersion() {
    sqlite3_stmt* s = nullptr;
    int version = -1;
    if (sqlite3_prepare_v2(m_db, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return version;
}

std::unique_ptr<SqliteStore> SqliteStore::open(const QString& path, QString* why) {
    return openWith(path, true, why);
}

// The existence check comes first, since a read-only open never creates the file, and the message
// then says plainly that nothing is there.
std::unique_ptr<SqliteStore> SqliteStore::openForReading(const QString& path, QString* why) {
    if (!QFileInfo::exists(path)) {
        *why = QStringLiteral("no station database at %1").arg(path);
        return nullptr;
    }
    return openWith(path, false, why);
}

// The steps run in order: refuse a non-file, make the folder, open, then check the application id
// and the schema version before changing anything. A read-only store stops there; a writable one
// goes on to WAL and migrate.
std::unique_ptr<SqliteStore> SqliteStore::openWith(const QString& path, bool writable, QString* why) {
    std::unique_ptr<SqliteStore> store(new SqliteStore);
    store->m_path = path;
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        *why = QStringLiteral("%1 is not a file").arg(path);
        return nullptr;
    }
    if (writable && !QDir().mkpath(info.absolutePath())) {
        *why = QStringLiteral("cannot make the folder %1").arg(info.absolutePath());
        return nullptr;
    }
    const int flags = writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    // On failure the handle may still be set; the store owns it, and its destructor closes it.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &store->m_db, flags, nullptr) != SQLITE_OK) {
        *why = QStringLiteral("cannot open %1: %2").arg(path, store->m_db ? store->error() : QString());
        return nullptr;
    }
    sqlite3_extended_result_codes(store->m_db, 1);
    // Another km305 on the same file (a second run, `history` while logging) waits its turn.
    sqlite3_busy_timeout(store->m_db, 10000);
    sqlite3_stmt* s = nullptr;
    int appId = 0, tables = 0;
    if (sqlite3_prepare_v2(store->m_db, "PRAGMA application_id", -1, &s, nullptr) != SQLITE_OK ||
        sqlite3_step(s) != SQLITE_ROW) {
        *why = QStringLiteral("%1 is not a station database: %2").arg(path, store->error());
        sqlite3_finalize(s);
        return nullptr;
    }
    appId = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    // Counts schema objects, to tell an empty new file from someone else's database.
    if (sqlite3_prepare_v2(store->m_db, "SELECT count(*) FROM sqlite_master", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        tables = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    // Accepted are our id, or id 0 with no schema objects: a new or empty file, which migrate
    // stamps. Example: a database with id 0 and one table is refused.
    if (appId != kApplicationId && (appId != 0 || tables != 0)) {
        *why = QStringLiteral("%1 is not a station database of km305").arg(path);
        return nullptr;
    }
    const int version = store->schemaVersion();
    if (version > kSchemaVersion) {
        *why = QStringLiteral("%1 was made by a newer km305 (schema %2; this one knows up to %3)")
                   .arg(path)
                   .arg(version)
                   .arg(kSchemaVersion);
        return nullptr;
    }
    // A read-only store needs at least schema 1 and never migrates.
    if (!writable) {
        if (version < 1) {
            *why = QStringLiteral("%1 holds no station history yet").arg(path);
            return nullptr;
        }
        return store;
    }
    // WAL: readers never wait for the writer; FULL: each commit synced, so a power cut keeps
    // every row the program reported.
    if (!store->exec("PRAGMA journal_mode = WAL", why) || !store->exec("PRAGMA synchronous = FULL", why))
        return nullptr;
    if (!store->migrate(why)) return nullptr;
    return store;
}

// BEGIN IMMEDIATE takes the write lock at once, so two programs migrating the same file do not
// interleave. Each step from version+1 to kSchemaVersion runs its statements, then records its
// number. Example: a new file at 0 runs migration(1), sets user_version to 1 and then sets the
// application id, all in one commit.
bool SqliteStore::migrate(QString* why) {
    if (!exec("BEGIN IMMEDIATE", why)) return false;
    // Read again under the write lock: another program may have moved it on meanwhile.
    const int version = schemaVersion();
    bool ok = true;
    if (version > kSchemaVersion) {
        *why = QStringLiteral("%1 was made by a newer km305 (schema %2; this one knows up to %3)")
                   .arg(m_path)
                   .arg(version)
                   .arg(kSchemaVersion);
        ok = false;
    }
    for (int v = version + 1; ok && v <= kSchemaVersion; ++v) {
        for (const QByteArray& sql : migration(v, Dialect::Sqlite))
            if (!(ok = exec(sql.constData(), why))) break;
        if (ok) ok = exec(QByteArray("PRAGMA user_version = " + QByteArray::number(v)).constData(), why);
    }
    // Only a file that had no schema gets the id; a file already at 1 keeps the one it has.
    if (ok && version < 1)
        ok = exec(QByteArray("PRAGMA application_id = " + QByteArray::number(kApplicationId)).constData(),
                  why);
    if (ok) return exec("COMMIT", why);
    // ROLLBACK's own failure is dropped, so *why keeps the first error.
    QString ignored;
    exec("ROLLBACK", &ignored);
    return false;
}

// Both statements are prepared before BEGIN, so a prepare failure leaves no transaction open. The
// row binds by position and must hold the table's columns in order.
bool SqliteStore::insert(TableId tableId, const Row& row, const QByteArray& outboxTarget, QString* why) {
    const Table& t = table(tableId);
    sqlite3_stmt* s = statement(insertSql(t, Dialect::Sqlite), why);
    if (!s) return false;
    sqlite3_stmt* o = nullptr;
    if (!outboxTarget.isEmpty() &&
        !(o = statement("INSERT INTO outbox (target, tbl, row_key) VALUES (?1, ?2, ?3)", why)))
        return false;
    if (!exec("BEGIN IMMEDIATE", why)) return false;
    bool ok = true;
    {
        Using u{s};
        for (std::size_t i = 0; i < row.size(); ++i)
            bindValue(s, int(i) + 1, row[i]);
        // A key already stored is skipped by ON CONFLICT and still gives SQLITE_DONE, so the
        // outbox line below is added all the same; for runs, that resend carries the end to the
        // server.
        ok = sqlite3_step(s) == SQLITE_DONE;
    }
    if (ok && o) {
        Using u{o};
        sqlite3_bind_text(o, 1, outboxTarget.constData(), int(outboxTarget.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(o, 2, t.name, -1, SQLITE_STATIC);
        // row_key is the row's first value, its key, which load() later looks up.
        bindValue(o, 3, row[0]);
        ok = sqlite3_step(o) == SQLITE_DONE;
    }
    // Taken before ROLLBACK, which would replace the connection's error message.
    if (!ok) *why = QStringLiteral("%1: %2").arg(m_path, error());
    if (ok && exec("COMMIT", why)) return true;
    QString ignored;
    exec("ROLLBACK", &ignored);
    return false;
}

// Oldest first by seq, at most limit lines, replacing whatever *out held.
bool SqliteStore::pending(const QByteArray& target, int limit, std::vector<OutboxEntry>* out, QString* why) {
    out->clear();
    sqlite3_stmt* s =
        statement("SELECT seq, tbl, row_key FROM outbox WHERE target = ?1 ORDER BY seq LIMIT ?2", why);
    if (!s) return false;
    Using u{s};
    sqlite3_bind_text(s, 1, target.constData(), int(target.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 2, limit);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const Table* t = tableNamed(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
        // A line naming an unknown table is not returned; a later done() up to a higher seq
        // deletes it along with the rest.
        if (!t) continue;
        // row_key was bound from the row's first value, which is text in every table, so it reads
        // back as a QByteArray.
        out->push_back({sqlite3_column_int64(s, 0), t->id, std::get<QByteArray>(columnValue(s, 2))});
    }
    if (rc == SQLITE_DONE) return true;
    *why = QStringLiteral("%1: %2").arg(m_path, error());
    return false;
}

// Gives -1 when the statement cannot be prepared or stepped; the error text is dropped.
qint64 SqliteStore::pendingCount(const QByteArray& target) {
    QString why;
    sqlite3_stmt* s = statement("SELECT count(*) FROM outbox WHERE target = ?1", &why);
    if (!s) return -1;
    Using u{s};
    sqlite3_bind_text(s, 1, target.constData(), int(target.size()), SQLITE_TRANSIENT);
    return sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
}

// A missing key returns false with *why untouched, and only an error sets it, so the caller can
// tell the two apart. *row is replaced only when the row is found.
bool SqliteStore::load(TableId tableId, const QByteArray& key, Row* row, QString* why) {
    const Table& t = table(tableId);
    sqlite3_stmt* s = statement(selectByKeySql(t, Dialect::Sqlite), why);
    if (!s) return false;
    Using u{s};
    sqlite3_bind_text(s, 1, key.constData(), int(key.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) *why = QStringLiteral("%1: %2").arg(m_path, error());
        return false;
    }
    row->clear();
    for (int i = 0; i < sqlite3_column_count(s); ++i)
        row->push_back(columnValue(s, i));
    return true;
}

// Removes every line of target with seq at or below upToSeq. Example: after pending gave seq 5 to
// 9 and the server committed them, done(target, 9) clears them, while a line added since with seq
// 10 stays.
bool SqliteStore::done(const QByteArray& target, qint64 upToSeq, QString* why) {
    sqlite3_stmt* s = statement("DELETE FROM outbox WHERE target = ?1 AND seq <= ?2", why);
    if (!s) return false;
    Using u{s};
    sqlite3_bind_text(s, 1, target.constData(), int(target.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, upToSeq);
    if (sqlite3_step(s) == SQLITE_DONE) return true;
    *why = QStringLiteral("%1: %2").arg(m_path, error());
    return false;
}

// querySql's text differs with which filter fields are set, so each combination becomes its own
// cached statement.
bool SqliteStore::query(const HistoryFilter& filter, const std::function<bool(const HistoryRow&)>& fn,
                        QString* why) {
    Row params;
    const QByteArray sql = querySql(filter, Dialect::Sqlite, &params);
    return select(
        sql, params, [&](const Row& r) { return fn(rowFromQuery(r)); }, why);
}

// Parameters bind from 1 in order. When fn returns false the loop stops and the result is still
// true; Using then resets the statement, so the next call starts from its first row.
bool SqliteStore::select(const QByteArray& sql, const Row& params, const std::function<bool(const Row&)>& fn,
                         QString* why) {
    sqlite3_stmt* s = statement(sql, why);
    if (!s) return false;
    Using u{s};
    for (std::size_t i = 0; i < params.size(); ++i)
        bindValue(s, int(i) + 1, params[i]);
    Row columns;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        columns.clear();
        for (int i = 0; i < sqlite3_column_count(s); ++i)
            columns.push_back(columnValue(s, i));
        if (!fn(columns)) return true;
    }
    if (rc == SQLITE_DONE) return true;
    *why = QStringLiteral("%1: %2").arg(m_path, error());
    return false;
}

} // namespace km::history
