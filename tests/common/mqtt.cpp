// SPDX-License-Identifier: GPL-3.0-or-later
#include "mqtt.h"

#include <QDeadlineTimer>
#include <QFile>
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace km::test {

quint16 freeLoopbackPort() {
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

Broker::Broker(QStringList extraConfig) : extra_(std::move(extraConfig)) {
    // Merged channels put mosquitto's stderr log into the one stream that startOnce reads while it
    // waits for the running line.
    proc_.setProcessChannelMode(QProcess::MergedChannels);
}

Broker::~Broker() {
    kill();
}

bool Broker::start() {
    // The first start (port_ still 0) tries up to five fresh ports in case a picked one was taken
    // meanwhile. A later start makes one attempt on the same port, so clients find the broker
    // again at the old address.
    const bool firstTime = port_ == 0;
    for (int attempt = 0; attempt < (firstTime ? 5 : 1); ++attempt) {
        if (firstTime) port_ = freeLoopbackPort();
        if (startOnce()) return true;
    }
    return false;
}

bool Broker::startOnce() {
    // Run as whoever we are: as root, mosquitto would otherwise switch to its own
    // user and could not write its sessions into our folder.
    const passwd* pw = getpwuid(geteuid());
    // The config is rewritten on every attempt because port_ may have changed since the last one.
    QFile conf(dir_.filePath(QStringLiteral("mosquitto.conf")));
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    QStringList lines = {QStringLiteral("listener %1 127.0.0.1").arg(port_),
                         QStringLiteral("persistence true"),
                         QStringLiteral("persistence_location %1/").arg(dir_.path()),
                         QStringLiteral("queue_qos0_messages true"),
                         QStringLiteral("log_dest stderr"),
                         QStringLiteral("log_type error"),
                         QStringLiteral("log_type warning"),
                         QStringLiteral("log_type notice"),
                         QStringLiteral("log_type information")};
    if (pw) lines << QStringLiteral("user %1").arg(QString::fromLocal8Bit(pw->pw_name));
    // Anonymous clients are allowed only when the extra lines name no password_file; the lines
    // from passwordConfig name one and carry allow_anonymous false themselves.
    if (!extra_.join(u'\n').contains(u"password_file")) lines << QStringLiteral("allow_anonymous true");
    lines << extra_;
    conf.write((lines.join(u'\n') + u'\n').toUtf8());
    conf.close();

    // Cleared for each attempt, so the running check cannot match a line left by an earlier
    // process.
    output_.clear();
    proc_.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), conf.fileName()});
    if (!proc_.waitForStarted(5000)) return false;
    // It says "running" once its listeners are open.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (proc_.state() != QProcess::Running) break;
        // At least 1 ms, so a deadline that has nearly run out still waits briefly instead of
        // passing 0.
        proc_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        output_ += QString::fromLocal8Bit(proc_.readAll());
        if (output_.contains(u" running")) return true;
    }
    // On failure the last output is kept for the test to show, and the process is killed so the
    // next attempt starts from nothing running.
    output_ += QString::fromLocal8Bit(proc_.readAll());
    kill();
    return false;
}

void Broker::freeze() {
    // SIGSTOP leaves the broker's sockets open but makes it answer nothing, unlike terminate; thaw
    // resumes it with SIGCONT.
    if (proc_.state() == QProcess::Running) ::kill(pid_t(proc_.processId()), SIGSTOP);
}

void Broker::thaw() {
    if (proc_.state() == QProcess::Running) ::kill(pid_t(proc_.processId()), SIGCONT);
}

void Broker::terminate() {
    if (proc_.state() == QProcess::NotRunning) return;
    // A stopped process only acts on SIGTERM once continued, so it is thawed first; if it has not
    // ended within 10 s it is killed.
    thaw();
    proc_.terminate();
    if (!proc_.waitForFinished(10000)) kill();
    output_ += QString::fromLocal8Bit(proc_.readAll());
}

void Broker::kill() {
    if (proc_.state() == QProcess::NotRunning) return;
    // Unlike terminate, this does not collect the process's remaining output.
    proc_.kill();
    proc_.waitForFinished(10000);
}

// Writes user:password in clear, then mosquitto_passwd -U hashes the file in place. Any failure,
// whether opening the file, a timeout, a crash or a nonzero exit, gives an empty list; success
// gives the lines to pass to Broker as extra config.
QStringList passwordConfig(const QTemporaryDir& dir, const QString& user, const QByteArray& password) {
    // Written in clear and hashed in place.
    const QString file = dir.filePath(QStringLiteral("broker-passwd"));
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(user.toUtf8() + ':' + password + '\n');
    f.close();
    QProcess hash;
    hash.start(QStringLiteral("mosquitto_passwd"), {QStringLiteral("-U"), file});
    if (!hash.waitForFinished(10000) || hash.exitStatus() != QProcess::NormalExit || hash.exitCode() != 0)
        return {};
    return {QStringLiteral("allow_anonymous false"), QStringLiteral("password_file %1").arg(file)};
}

TestPki::TestPki() {
    auto write = [&](const char* name, const QByteArray& text) {
        QFile f(dir_.filePath(QString::fromLatin1(name)));
        return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
    };
    const QStringList key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    ok_ =
        write("ip.cnf", "subjectAltName=IP:127.0.0.1\n") &&
        write("dns.cnf", "subjectAltName=DNS:broker.example\n") && write("index.txt", "") &&
        write("serial", "01\n") &&
        write("ca.cnf", "[ca]\ndefault_ca = test\n[test]\ndir = .\ndatabase = index.txt\nnew_certs_dir = .\n"
                        "serial = serial\nprivate_key = ca.key\ncertificate = ca.crt\ndefault_md = sha256\n"
                        "policy = any\nunique_subject = no\n[any]\ncommonName = supplied\n"
                        "[ip]\nsubjectAltName = IP:127.0.0.1\n") &&
        openssl(
            QStringList{"req", "-x509"} + key +
            QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=km305 test CA"}) &&
        openssl(QStringList{"req", "-x509"} + key +
                QStringList{"-keyout", "other-ca.key", "-out", "other-ca.crt", "-days", "2", "-subj",
                            "/CN=km305 other CA"}) &&
        openssl(QStringList{"req"} + key +
                QStringList{"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}) &&
        openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", "good.crt", "-days", "2", "-extfile", "ip.cnf"}) &&
        openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                 "-out", "wronghost.crt", "-days", "2", "-extfile", "dns.cnf"}) &&
        openssl({"ca", "-batch", "-notext", "-config", "ca.cnf", "-in", "server.csr", "-out", "expired.crt",
                 "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-extensions", "ip"});
}

bool TestPki::openssl(const QStringList& args) {
    QProcess p;
    // Running in dir_ makes the relative file names in every command resolve there; a failure
    // appends the command line and its merged output to error_.
    p.setWorkingDirectory(dir_.path());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    const bool done = p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!done)
        error_ +=
            QStringLiteral("openssl %1: %2\n").arg(args.join(u' '), QString::fromLocal8Bit(p.readAll()));
    return done;
}

QStringList TestPki::listener(const QString& cert) const {
    // The lines for a TLS listener that trusts ca.crt and serves cert, given without .crt (good,
    // wronghost or expired), with the one shared server key.
    return {QStringLiteral("cafile %1").arg(file(QStringLiteral("ca.crt"))),
            QStringLiteral("certfile %1").arg(file(cert + QStringLiteral(".crt"))),
            QStringLiteral("keyfile %1").arg(file(QStringLiteral("server.key")))};
}

namespace {

// Whole PUBLISH packets at the start of an MQTT byte stream.
int countPublishes(const QByteArray& stream) {
    // The fixed header keeps the packet type in the high nibble of the first byte. It is followed
    // by the remaining length, 7 bits per byte with the low group first and bit 7 meaning that
    // more bytes follow. For example, 0xC1 0x02 gives 0x41 + (2 << 7) = 321.
    int n = 0;
    qsizetype at = 0;
    while (at < stream.size()) {
        const auto type = uchar(stream[at]) >> 4;
        qsizetype length = 0;
        int shift = 0;
        qsizetype i = at + 1;
        for (;; ++i) {
            // Stops at a truncated length field, or when shift passes 21 because a fifth length
            // byte would be needed; only the packets before that point are counted.
            if (i >= stream.size() || shift > 21) return n;
            length |= qsizetype(uchar(stream[i]) & 0x7f) << shift;
            shift += 7;
            if (!(uchar(stream[i]) & 0x80)) break;
        }
        const qsizetype end = i + 1 + length;
        // A packet not yet wholly in the stream is not counted.
        if (end > stream.size()) return n;
        // Type 3 is PUBLISH.
        n += type == 3;
        at = end;
    }
    return n;
}

} // namespace

// Listens on a kernel-chosen loopback port. The relay thread starts only if every setup step
// succeeds; otherwise port_ is not set and nothing runs. The wake pipe is nonblocking so the
// thread can drain it without stalling.
Relay::Relay(quint16 brokerPort) : brokerPort_(brokerPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 64) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
    {
        std::lock_guard lock(m_);
        stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (Link& l : links_) {
        ::close(l.client);
        ::close(l.broker);
    }
    for (int fd : {listen_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

void Relay::wake() {
    const char c = 1;
    // One byte is enough to wake poll. A failed write is ignored, since a full pipe already holds
    // a pending wake.
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
}

void Relay::hold() {
    // From now on, bytes from clients are kept instead of being sent to the broker, while bytes
    // from the broker still reach the clients.
    std::lock_guard lock(m_);
    holding_ = true;
}

void Relay::cut() {
    {
        std::lock_guard lock(m_);
        cutPending_ = true;
    }
    wake();
    // Done when the relay thread has closed them.
    std::unique_lock lock(m_);
    cv_.wait_for(lock, 10s, [&] { return !cutPending_; });
}

bool Relay::waitHeldPublishes(int n, std::chrono::milliseconds timeout) {
    // True once the bytes held across all links contain at least n whole PUBLISH packets.
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return heldPublishes_ >= n; });
}

void Relay::run() {
    // Each round rebuilds the poll list under the lock: slot 0 is the wake pipe, slot 1 the
    // listener, then a client and broker pair for each link in links_ order. So fds[2+2k] and
    // fds[3+2k] belong to links_[k].
    std::vector<pollfd> fds;
    char buf[16384];
    for (;;) {
        {
            std::lock_guard lock(m_);
            if (stop_) return;
            if (cutPending_) {
                for (Link& l : links_) {
                    ::close(l.client);
                    ::close(l.broker);
                }
                links_.clear();
                holding_ = false;
                heldPublishes_ = 0;
                cutPending_ = false;
                cv_.notify_all();
            }
            fds.assign({{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}});
            for (const Link& l : links_) {
                fds.push_back({l.client, POLLIN, 0});
                fds.push_back({l.broker, POLLIN, 0});
            }
        }
        // A failed poll, such as one broken by a signal, simply retries.
        if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0) continue;
        if (fds[0].revents) {
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
            // poll is level-triggered, so other events skipped here show up again next round.
            continue; // the link list may have changed
        }
        std::lock_guard lock(m_);
        if (fds[1].revents & POLLIN) {
            // Each accepted client gets its own connection to the broker. If the broker cannot be
            // reached, the client is closed at once.
            const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int broker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                addr.sin_port = htons(brokerPort_);
                if (broker >= 0 && ::connect(broker, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                    // New links go at the end and the loop below is bounded by fds.size(), so this
                    // round never looks at them and the earlier indices stay valid.
                    links_.push_back({client, broker, {}});
                } else {
                    ::close(client);
                    if (broker >= 0) ::close(broker);
                }
            }
        }
        for (size_t i = 2; i + 1 < fds.size(); i += 2) {
            Link& l = links_[(i - 2) / 2];
            bool closed = false;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(l.client, buf, sizeof buf);
                if (n <= 0) {
                    closed = true;
                } else if (holding_) {
                    l.held.append(buf, n);
                    // Recounted over every link's held bytes, since a packet may arrive split
                    // across reads.
                    heldPublishes_ = 0;
                    for (const Link& any : links_)
                        heldPublishes_ += countPublishes(any.held);
                    cv_.notify_all();
                } else if (::send(l.broker, buf, size_t(n), MSG_NOSIGNAL) != n) {
                    // A short send counts as a closed link.
                    closed = true;
                }
            }
            if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::read(l.broker, buf, sizeof buf);
                if (n <= 0 || ::send(l.client, buf, size_t(n), MSG_NOSIGNAL) != n) closed = true;
            }
            if (closed) {
                ::close(l.client);
                ::close(l.broker);
                // Marked rather than erased here, so the indices stay aligned with fds until the
                // erase after the loop.
                l.client = l.broker = -1;
            }
        }
        std::erase_if(links_, [](const Link& l) { return l.client < 0; });
    }
}

Subscriber::Subscriber(quint16 port, QString filter, QString clientId) : filter_(filter.toUtf8()) {
    // The library is initialised once per process. A clean session is asked for only when no
    // client id is given, so a named subscriber resumes its broker session. this is the callbacks'
    // userdata, and reconnects wait a fixed second.
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
    const QByteArray id = clientId.toUtf8();
    mosq_ = mosquitto_new(clientId.isEmpty() ? nullptr : id.constData(), clientId.isEmpty(), this);
    if (!mosq_) return;
    mosquitto_connect_callback_set(mosq_, &Subscriber::onConnect);
    mosquitto_subscribe_callback_set(mosq_, &Subscriber::onSubscribe);
    mosquitto_message_callback_set(mosq_, &Subscriber::onMessage);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    // Connect first: libmosquitto 2.0.11 races with its own loop thread otherwise.
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
}

Subscriber::~Subscriber() {
    if (!mosq_) return;
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Subscriber::onConnect(mosquitto* mosq, void* obj, int rc) {
    auto* self = static_cast<Subscriber*>(obj);
    // Subscribes with QoS 1 on every successful connect, reconnects included.
    if (rc == 0) mosquitto_subscribe(mosq, nullptr, self->filter_.constData(), 1);
}

void Subscriber::onSubscribe(mosquitto*, void* obj, int, int, const int*) {
    auto* self = static_cast<Subscriber*>(obj);
    {
        std::lock_guard lock(self->m_);
        // Set on the first subscription acknowledgement and never cleared.
        self->subscribed_ = true;
    }
    self->cv_.notify_all();
}

void Subscriber::onMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
    auto* self = static_cast<Subscriber*>(obj);
    {
        std::lock_guard lock(self->m_);
        // Runs on the library's loop thread, so messages_ is touched only under m_. The
        // steady-clock stamp in nanoseconds lets tests compare arrival times.
        self->messages_.push_back({QString::fromUtf8(msg->topic),
                                   QByteArray(static_cast<const char*>(msg->payload), msg->payloadlen),
                                   msg->retain,
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count()});
    }
    self->cv_.notify_all();
}

bool Subscriber::connected(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    // Waits for the subscription to be acknowledged, not merely for the connection.
    return cv_.wait_for(lock, timeout, [&] { return subscribed_.load(); });
}

bool Subscriber::waitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                         std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    // pred runs with the lock held, first at once and then after each new message or subscription.
    return cv_.wait_for(lock, timeout, [&] { return pred(messages_); });
}

std::vector<Message> Subscriber::messages() const {
    std::lock_guard lock(m_);
    // Returns a copy taken under the lock, so the caller can read it while messages keep arriving.
    return messages_;
}

std::vector<Message> Subscriber::on(const QString& topic) const {
    std::lock_guard lock(m_);
    std::vector<Message> out;
    // Exact topic match only; no wildcards.
    for (const Message& m : messages_)
        if (m.topic == topic) out.push_back(m);
    return out;
}

} // namespace km::test
