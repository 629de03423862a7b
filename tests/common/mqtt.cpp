#include "mqtt.h"

#include <QDeadlineTimer>
#include <QFile>
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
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
    proc_.setProcessChannelMode(QProcess::MergedChannels);
}

Broker::~Broker() {
    kill();
}

bool Broker::start() {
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
    if (!extra_.join(u'\n').contains(u"password_file")) lines << QStringLiteral("allow_anonymous true");
    lines << extra_;
    conf.write((lines.join(u'\n') + u'\n').toUtf8());
    conf.close();

    output_.clear();
    proc_.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), conf.fileName()});
    if (!proc_.waitForStarted(5000)) return false;
    // It says "running" once its listeners are open.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (proc_.state() != QProcess::Running) break;
        proc_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        output_ += QString::fromLocal8Bit(proc_.readAll());
        if (output_.contains(u" running")) return true;
    }
    output_ += QString::fromLocal8Bit(proc_.readAll());
    kill();
    return false;
}

void Broker::terminate() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.terminate();
    if (!proc_.waitForFinished(10000)) kill();
    output_ += QString::fromLocal8Bit(proc_.readAll());
}

void Broker::kill() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.kill();
    proc_.waitForFinished(10000);
}

Subscriber::Subscriber(quint16 port, QString filter, QString clientId) : filter_(filter.toUtf8()) {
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
    if (rc == 0) mosquitto_subscribe(mosq, nullptr, self->filter_.constData(), 1);
}

void Subscriber::onSubscribe(mosquitto*, void* obj, int, int, const int*) {
    auto* self = static_cast<Subscriber*>(obj);
    {
        std::lock_guard lock(self->m_);
        self->subscribed_ = true;
    }
    self->cv_.notify_all();
}

void Subscriber::onMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
    auto* self = static_cast<Subscriber*>(obj);
    {
        std::lock_guard lock(self->m_);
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
    return cv_.wait_for(lock, timeout, [&] { return subscribed_.load(); });
}

bool Subscriber::waitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                         std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return pred(messages_); });
}

std::vector<Message> Subscriber::messages() const {
    std::lock_guard lock(m_);
    return messages_;
}

std::vector<Message> Subscriber::on(const QString& topic) const {
    std::lock_guard lock(m_);
    std::vector<Message> out;
    for (const Message& m : messages_)
        if (m.topic == topic) out.push_back(m);
    return out;
}

} // namespace km::test
