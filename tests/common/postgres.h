// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A real PostgreSQL 15 server (Debian's postgresql-15) for the tests: made with initdb in a
// temporary folder, listening on 127.0.0.1 at a free port, with a superuser `km305` whose
// password is `secret` (scram-sha-256). PostgreSQL refuses to run as root, so as root every
// server program runs as nobody (runuser), who owns the folder. Skipped where the server
// programs are missing.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace km::test {

// A QProcess that forks plainly: without a modifier Qt may start the child with vfork, whose
// child runs in the parent's memory and upsets ThreadSanitizer's view of the parent's threads.
inline void plainFork(QProcess& p) {
    p.setChildProcessModifier([] {});
}

class Postgres {
public:
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
    static constexpr const char* kUser = "km305";
    static constexpr const char* kPassword = "secret";

    static bool available() { return QFile::exists(QStringLiteral("%1/initdb").arg(QLatin1String(kBin))); }

    // durable: fsync on, as a plant's server runs (the tests leave it off for speed).
    explicit Postgres(bool durable = false) : m_durable(durable) {}
    ~Postgres() { stop(); }

    // initdb and the first start; false with why().
    bool init() {
        if (!m_dir.isValid()) return fail(QStringLiteral("no temporary folder"));
        m_port = freePort();
        if (::getuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody) return fail(QStringLiteral("no user nobody"));
            // The folder must be reachable for nobody: QTemporaryDir makes it 0700, root's.
            if (::chown(QFile::encodeName(m_dir.path()).constData(), nobody->pw_uid, nobody->pw_gid) != 0)
                return fail(QStringLiteral("cannot hand the folder to nobody"));
        }
        QFile pw(m_dir.filePath(QStringLiteral("pw")));
        if (!pw.open(QIODevice::WriteOnly) || pw.write(kPassword) < 0) return fail(QStringLiteral("pw file"));
        pw.close();
        if (::getuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (::chown(QFile::encodeName(pw.fileName()).constData(), nobody->pw_uid, nobody->pw_gid) != 0)
                return fail(QStringLiteral("cannot hand the password file to nobody"));
        }
        if (!server(QStringLiteral("initdb"),
                    {QStringLiteral("-D"), dataDir(), QStringLiteral("-U"), QLatin1String(kUser),
                     QStringLiteral("--auth=scram-sha-256"), QStringLiteral("--pwfile=") + pw.fileName(),
                     QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-sync")}))
            return false;
        return start();
    }

    bool start() {
        return server(QStringLiteral("pg_ctl"),
                      {QStringLiteral("-D"), dataDir(), QStringLiteral("-l"),
                       m_dir.filePath(QStringLiteral("log")), QStringLiteral("-o"),
                       QStringLiteral("-p %1 -k %2 -c listen_addresses=127.0.0.1 -c fsync=%3")
                           .arg(m_port)
                           .arg(m_dir.path(), m_durable ? QStringLiteral("on") : QStringLiteral("off")),
                       QStringLiteral("-w"), QStringLiteral("start")});
    }
    bool stop() {
        if (!m_dir.isValid() || !QFile::exists(dataDir() + QStringLiteral("/postmaster.pid"))) return true;
        return server(QStringLiteral("pg_ctl"),
                      {QStringLiteral("-D"), dataDir(), QStringLiteral("-m"), QStringLiteral("fast"),
                       QStringLiteral("-w"), QStringLiteral("stop")});
    }

    // psql -At as km305: the output, or a null array on failure (why() then says).
    QByteArray sql(const QString& statement, const QString& db = QStringLiteral("postgres")) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PGPASSWORD"), QLatin1String(kPassword));
        p.setProcessEnvironment(env);
        plainFork(p);
        p.start(QStringLiteral("%1/psql").arg(QLatin1String(kBin)),
                {QStringLiteral("-X"), QStringLiteral("-At"), QStringLiteral("-v"),
                 QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                 QStringLiteral("-p"), QString::number(m_port), QStringLiteral("-U"), QLatin1String(kUser),
                 QStringLiteral("-d"), db, QStringLiteral("-c"), statement});
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            m_why = QString::fromUtf8(p.readAllStandardError());
            return {};
        }
        QByteArray out = p.readAllStandardOutput();
        return out.isNull() ? QByteArray("") : out;
    }

    quint16 port() const { return m_port; }
    QString url(const QString& db, const QString& query = {}) const {
        return QStringLiteral("postgresql://%1@127.0.0.1:%2/%3%4")
            .arg(QLatin1String(kUser))
            .arg(m_port)
            .arg(db, query);
    }
    QString why() const { return m_why; }
    QString dir() const { return m_dir.path(); }

private:
    QString dataDir() const { return m_dir.filePath(QStringLiteral("data")); }
    bool fail(const QString& why) {
        m_why = why;
        return false;
    }

    // A server program, as nobody when we are root.
    bool server(const QString& program, const QStringList& args) {
        QProcess p;
        plainFork(p);
        const QString path = QStringLiteral("%1/%2").arg(QLatin1String(kBin), program);
        if (::getuid() == 0)
            p.start(QStringLiteral("runuser"),
                    QStringList{QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"), path} +
                        args);
        else
            p.start(path, args);
        p.setWorkingDirectory(m_dir.path());
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            QFile log(m_dir.filePath(QStringLiteral("log")));
            log.open(QIODevice::ReadOnly);
            return fail(QStringLiteral("%1 failed: %2 %3 %4")
                            .arg(program, QString::fromUtf8(p.readAllStandardError()),
                                 QString::fromUtf8(p.readAllStandardOutput()),
                                 QString::fromUtf8(log.readAll())));
        }
        return true;
    }

    static quint16 freePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        quint16 port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        ::close(fd);
        return port;
    }

    bool m_durable = false;
    QTemporaryDir m_dir;
    quint16 m_port = 0;
    QString m_why;
};

} // namespace km::test
