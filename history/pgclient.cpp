// SPDX-License-Identifier: GPL-3.0-or-later
#include "pgclient.h"

#include <QDeadlineTimer>

#include <cstdlib>
#include <dlfcn.h>
#include <libpq-fe.h>
#include <poll.h>

namespace km::history {

namespace {

// The longest single poll, so the stop flag and the deadline are checked at least this often.
constexpr int kSlicesMs = 100;

// libpq with what it pulls in (Kerberos, LDAP, TLS) costs more to load than the rest of a km305
// that lists bridges: it is opened when a PostgreSQL store is first used, not at start-up.
// clang-format off
#define KM305_LIBPQ_FUNCTIONS(X) \
    X(PQclear) \
    X(PQconnectPoll) \
    X(PQconnectStartParams) \
    X(PQconsumeInput) \
    X(PQerrorMessage) \
    X(PQfinish) \
    X(PQflush) \
    X(PQftype) \
    X(PQgetResult) \
    X(PQgetisnull) \
    X(PQgetlength) \
    X(PQgetvalue) \
    X(PQisBusy) \
    X(PQnfields) \
    X(PQntuples) \
    X(PQresultErrorMessage) \
    X(PQresultStatus) \
    X(PQsendQueryParams) \
    X(PQsetNoticeProcessor) \
    X(PQsetnonblocking) \
    X(PQsocket) \
    X(PQstatus)
// clang-format on

struct Libpq {
// One null pointer per libpq function, typed from libpq's own declaration.
#define KM305_LIBPQ_POINTER(name) decltype(&::name) name = nullptr;
    KM305_LIBPQ_FUNCTIONS(KM305_LIBPQ_POINTER)
#undef KM305_LIBPQ_POINTER
    QString error; // empty once every function is found
};

// Returns the table with error set when the library or any function is missing; when several are
// missing, the last one is named.
Libpq loadLibpq() {
    Libpq l;
    // RTLD_NOW resolves every symbol now, so a missing one shows here and not at a call;
    // RTLD_LOCAL keeps libpq's symbols out of the global namespace.
    void* handle = dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        l.error = QStringLiteral("PostgreSQL's client library cannot be loaded: %1")
                      .arg(QString::fromLocal8Bit(dlerror()));
        return l;
    }
    // Kept open for the process's life: connections may be made again at any time.
#define KM305_LIBPQ_RESOLVE(name)                                                                            \
    if (!(l.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name))))                               \
        l.error = QStringLiteral("PostgreSQL's client library lacks %1").arg(QLatin1String(#name));
    KM305_LIBPQ_FUNCTIONS(KM305_LIBPQ_RESOLVE)
#undef KM305_LIBPQ_RESOLVE
    return l;
}

// Loaded on first use, once for every thread.
const Libpq& pq() {
    // A failed load is kept as well: connect reports the same error each time without trying
    // again.
    static const Libpq l = loadLibpq();
    return l;
}

// libpq's messages span lines ("connection to server ... failed: FATAL:  ...\n"): one line.
QString oneLine(const char* message) {
    // simplified() turns the newlines and runs of spaces into single spaces.
    return QString::fromUtf8(message).simplified();
}

Value fieldValue(const PGresult* r, int row, int column) {
    // SQL NULL becomes an empty Value.
    if (pq().PQgetisnull(r, row, column)) return {};
    const char* text = pq().PQgetvalue(r, row, column);
    // The column's type OID chooses the conversion; any other type keeps libpq's text.
    switch (pq().PQftype(r, column)) {
    case 20: // int8
    case 21: // int2
    case 23: // int4
        return qint64(std::strtoll(text, nullptr, 10));
    case 700:                              // float4
    case 701:                              // float8
    case 1700:                             // numeric
        return std::strtod(text, nullptr); // the server writes the C locale's digits
    default:
        // Takes the length from libpq, so the bytes are kept whole and not cut at a zero.
        return QByteArray(text, pq().PQgetlength(r, row, column));
    }
}

} // namespace

bool postgresAvailable() {
    return true;
}

PgClient::~PgClient() {
    // exec may already have closed the connection and nulled m_conn.
    if (m_conn) pq().PQfinish(m_conn);
}

bool PgClient::ok() const {
    // False after exec gave a connection up mid-statement.
    return m_conn && pq().PQstatus(m_conn) == CONNECTION_OK;
}

bool PgClient::waitSocket(bool forWrite, qint64 deadlineMs) {
    const QDeadlineTimer deadline(deadlineMs);
    for (;;) {
        // Checked before each slice, so a stop is seen within kSlicesMs.
        if (m_stop && m_stop->load()) return false;
        const qint64 left = deadline.remainingTime();
        // remainingTime is 0 once the deadline has passed and -1 for a forever timer, which only
        // stop or the socket ends.
        if (left == 0) return false;
        pollfd p{pq().PQsocket(m_conn), short(forWrite ? POLLOUT : POLLIN), 0};
        // A closed socket has nothing to wait on.
        if (p.fd < 0) return false;
        const int n = ::poll(&p, 1, int(left < 0 || left > kSlicesMs ? kSlicesMs : left));
        if (n > 0) return true;
        // A signal or an idle slice just loops back to the checks.
        if (n < 0 && errno != EINTR) return false;
    }
}

std::unique_ptr<PgClient> PgClient::connect(const StoreTarget& target, const QByteArray& password,
                                            int timeoutMs, const std::atomic_bool* stop, Failure* failure,
                                            QString* why) {
    // A library that failed to load is Refused, because trying again cannot help.
    if (!pq().error.isEmpty()) {
        *failure = Failure::Refused;
        *why = pq().error;
        return nullptr;
    }
    std::unique_ptr<PgClient> c(new PgClient);
    c->m_stop = stop;
    c->m_where = target.pgWhere();
    // libpq takes parallel null-terminated arrays; the pointers stay valid because target,
    // password and the literals outlive the call.
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : target.pgParams) {
        keys.push_back(k.constData());
        values.push_back(v.constData());
    }
    // An empty password is left out, so libpq's own defaults apply.
    if (!password.isEmpty()) {
        keys.push_back("password");
        values.push_back(password.constData());
    }
    keys.push_back("application_name");
    values.push_back("km305");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    const QDeadlineTimer deadline(timeoutMs);
    // The final 0 keeps dbname a plain name rather than a connection string to expand.
    c->m_conn = pq().PQconnectStartParams(keys.data(), values.data(), 0);
    // libpq's polling starts as if the last poll had asked for writing.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (c->m_conn && pq().PQstatus(c->m_conn) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
           state != PGRES_POLLING_FAILED) {
        // Each wait gets only what is left of the one deadline, so the whole connect takes at most
        // timeoutMs.
        if (!c->waitSocket(state == PGRES_POLLING_WRITING, deadline.remainingTime())) {
            *failure = Failure::Away;
            *why =
                stop && stop->load()
                    ? QStringLiteral("stopped")
                    : QStringLiteral("no answer from %1 within %2 s").arg(c->m_where).arg(timeoutMs / 1000.0);
            return nullptr;
        }
        state = pq().PQconnectPoll(c->m_conn);
    }
    if (!c->m_conn || pq().PQstatus(c->m_conn) != CONNECTION_OK) {
        *why = c->m_conn ? oneLine(pq().PQerrorMessage(c->m_conn)) : QStringLiteral("out of memory");
        *failure = classifyPgFailure(*why);
        return nullptr;
    }
    // Non-blocking, so sending waits in waitSocket and never inside libpq.
    pq().PQsetnonblocking(c->m_conn, 1);
    // The server's notices ("already exists, skipping") are nothing the user needs to read.
    pq().PQsetNoticeProcessor(
        c->m_conn, [](void*, const char*) {}, nullptr);
    *failure = Failure::None;
    return c;
}

bool PgClient::exec(const QByteArray& sql, const Row& params, int timeoutMs, QString* why,
                    const std::function<bool(const Row&)>& onRow) {
    const QDeadlineTimer deadline(timeoutMs);
    // texts owns each parameter's text; a Value of any kind not listed keeps a null pointer, which
    // libpq sends as SQL NULL.
    std::vector<QByteArray> texts(params.size());
    std::vector<const char*> pointers(params.size(), nullptr);
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (const auto* v = std::get_if<qint64>(&params[i]))
            texts[i] = QByteArray::number(*v);
        else if (const auto* d = std::get_if<double>(&params[i]))
            texts[i] = QByteArray::number(*d, 'g', 17); // every bit of the double, as stored
        else if (const auto* b = std::get_if<QByteArray>(&params[i]))
            texts[i] = *b;
        else
            continue;
        pointers[i] = texts[i].constData();
    }
    auto broken = [&](const QString& reason) {
        *why = reason;
        return false;
    };
    // Formats and lengths are null, so every parameter goes as text and every result comes back as
    // text.
    if (!pq().PQsendQueryParams(m_conn, sql.constData(), int(params.size()), nullptr, pointers.data(),
                                nullptr, nullptr, 0))
        return broken(oneLine(pq().PQerrorMessage(m_conn)));
    // A non-blocking send may leave data queued; each flush waits for the socket to take more.
    for (;;) {
        const int f = pq().PQflush(m_conn);
        if (f == 0) break;
        if (f < 0 || !waitSocket(true, deadline.remainingTime()))
            return broken(
                QStringLiteral("%1 took no statement within %2 s").arg(m_where).arg(timeoutMs / 1000));
    }
    // good marks an error in any result; wanted ends the onRow calls once one returns false, while
    // the remaining results are still read.
    bool good = true, wanted = true;
    for (;;) {
        // Input is read until a whole result is there, so PQgetResult then does not block.
        while (pq().PQisBusy(m_conn)) {
            if (!waitSocket(false, deadline.remainingTime()) || !pq().PQconsumeInput(m_conn)) {
                pq().PQfinish(m_conn); // mid-statement: the connection is of no further use
                m_conn = nullptr;
                return broken(
                    m_stop && m_stop->load()
                        ? QStringLiteral("stopped")
                        : QStringLiteral("no answer from %1 within %2 s").arg(m_where).arg(timeoutMs / 1000));
            }
        }
        // Results are read until null, which leaves the connection ready for the next statement.
        PGresult* r = pq().PQgetResult(m_conn);
        if (!r) break;
        const ExecStatusType status = pq().PQresultStatus(r);
        if (status == PGRES_TUPLES_OK) {
            Row row;
            for (int i = 0; wanted && onRow && i < pq().PQntuples(r); ++i) {
                row.clear();
                for (int c = 0; c < pq().PQnfields(r); ++c)
                    row.push_back(fieldValue(r, i, c));
                wanted = onRow(row);
            }
        } else if (status != PGRES_COMMAND_OK) {
            // Only the first error message is kept.
            if (good) *why = oneLine(pq().PQresultErrorMessage(r));
            good = false;
        }
        pq().PQclear(r);
    }
    // A clean run on a connection that broke meanwhile still fails.
    if (good && pq().PQstatus(m_conn) != CONNECTION_OK) return broken(oneLine(pq().PQerrorMessage(m_conn)));
    return good;
}

bool PgClient::stream(const QByteArray& sql, const Row& params, int timeoutMs, QString* why,
                      const std::function<bool(const Row&)>& onRow) {
    // A cursor lives only inside a transaction.
    if (!exec("BEGIN READ ONLY", {}, timeoutMs, why)) return false;
    // Every row is read: the plan that ends soonest, not the one whose first rows come soonest.
    // Compiling the plan (JIT, from PostgreSQL 11 on) costs a long read more than it saves.
    bool good = exec("SET LOCAL cursor_tuple_fraction = 1", {}, timeoutMs, why) &&
                exec("SELECT set_config('jit', 'off', true) WHERE current_setting('server_version_num')::int "
                     ">= 110000",
                     {}, timeoutMs, why) &&
                exec("DECLARE km305_rows NO SCROLL CURSOR FOR " + sql, params, timeoutMs, why);
    for (bool more = good; more;) {
        int rows = 0;
        bool wanted = true;
        // Each FETCH gets the whole timeoutMs. 45 000 rows take fetches of 20 000, 20 000 and 5
        // 000, then a last empty one.
        good = exec("FETCH FORWARD 20000 FROM km305_rows", {}, timeoutMs, why, [&](const Row& r) {
            ++rows;
            return wanted = onRow(r);
        });
        // Stops on an error, when onRow refused a row, or on an empty batch.
        more = good && wanted && rows > 0;
    }
    QString ignored;
    // Its own outcome is ignored, so *why keeps the read's error.
    if (ok()) exec("ROLLBACK", {}, timeoutMs, &ignored); // read only: nothing to keep
    return good;
}

bool PgClient::ensureSchema(Failure* failure, QString* why) {
    constexpr int kMs = 30000;
    *failure = Failure::Away;
    // Rolls back while the connection lives, then lets classifyPgFailure decide; the newer-schema
    // message below matches one of its refusals.
    auto fail = [&] {
        QString ignored;
        if (ok()) exec("ROLLBACK", {}, kMs, &ignored);
        *failure = classifyPgFailure(*why);
        return false;
    };
    // Every step is in one transaction, so a migration that fails leaves nothing half made.
    if (!exec("BEGIN", {}, kMs, why)) return fail();
    // "KM05": one lock for every km305 making the tables.
    if (!exec("SELECT pg_advisory_xact_lock(1263349813)", {}, kMs, why)) return fail();
    if (!exec("CREATE TABLE IF NOT EXISTS km305_schema (version INTEGER NOT NULL)", {}, kMs, why))
        return fail();
    // coalesce makes an empty table read as version 0, so a new database gets every migration.
    qint64 version = 0;
    if (!exec("SELECT coalesce(max(version), 0) FROM km305_schema", {}, kMs, why, [&](const Row& r) {
            if (!r.empty())
                if (const auto* v = std::get_if<qint64>(&r[0])) version = *v;
            return true;
        }))
        return fail();
    if (version > kSchemaVersion) {
        *why = QStringLiteral(
                   "the database at %1 was made by a newer km305 (schema %2; this one knows up to %3)")
                   .arg(m_where)
                   .arg(version)
                   .arg(kSchemaVersion);
        return fail();
    }
    // Applies each missing version in order: with version 1 and a kSchemaVersion of 3, migrations
    // 2 and 3 run.
    for (int v = int(version) + 1; v <= kSchemaVersion; ++v) {
        for (const QByteArray& sql : migration(v, Dialect::Postgres))
            if (!exec(sql, {}, kMs, why)) return fail();
        // The table keeps a single row, the latest version applied.
        if (!exec("DELETE FROM km305_schema", {}, kMs, why) ||
            !exec("INSERT INTO km305_schema (version) VALUES ($1)", {qint64(v)}, kMs, why))
            return fail();
    }
    // Only the commit makes the tables and the version visible, and the advisory lock ends with
    // it.
    if (!exec("COMMIT", {}, kMs, why)) return fail();
    *failure = Failure::None;
    return true;
}

} // namespace km::history
