// SPDX-License-Identifier: GPL-3.0-or-later
#include "mqttpublisher.h"

#include "mqtttls.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <netdb.h>
#include <set>

#include <mosquitto.h>

namespace km {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// At most this many readings handed to libmosquitto and not yet confirmed; the
// rest wait in our bounded queue rather than in its unbounded one. Not above
// libmosquitto's own in-flight window (20), so none waits unsent inside it.
constexpr int kWindow = 20;
// While closing, the network loop looks at its stop flag this often.
constexpr int kClosingLoopMs = 100;
constexpr auto kOfflineWait = 1s;

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// libmosquitto's words for an error, or the system's where it only says "see errno".
QString reasonText(int rc, int savedErrno) {
    if (rc == MOSQ_ERR_ERRNO && savedErrno) return QString::fromLocal8Bit(std::strerror(savedErrno));
    if (rc == MOSQ_ERR_EAI && savedErrno)
        return QStringLiteral("name lookup failed: %1").arg(QString::fromLocal8Bit(gai_strerror(savedErrno)));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

struct MqttPublisher::Core {
    explicit Core(MqttPublisherOptions o) : options(std::move(o)) {}
    ~Core() {
        if (mosq) mosquitto_destroy(mosq);
    }

    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    void pump();
    void network();
    // The network thread's steps: one attempt and its loop turns, what it ended in, the back-off.
    enum class AttemptEnd { Retry, RetryAtOnce, Refused };
    void attempt(const QByteArray& host, bool first);
    void loopWhileConnected();
    AttemptEnd judgeAttempt(int* noTlsInARow, MqttRefusal* refused);
    void waitBeforeRetry(int minDelay, int maxDelay, int* delay);
    // close()'s steps.
    MqttPublisherStats closeUnstarted();
    void drainUntil(Clock::time_point end);
    bool sayOfflineAndStop();
    MqttPublisherStats endThreads();
    bool threadsEnded() {
        std::lock_guard lock(m);
        return pumpDone && networkDone;
    }
    void handOver(int rc, int mid, quint64 epochBefore, QByteArray payload);
    bool publishStatus(const char* text, int* mid);
    void reportDown(const QString& why);
    void tellConnection(bool up, const QString& why);
    void refuse(const MqttRefusal& r);
    bool stopRequested() {
        std::lock_guard lock(m);
        return stopNetwork;
    }

    const MqttPublisherOptions options;
    QByteArray readingTopic;
    QByteArray statusTopic;
    MqttTls tls; // outlives mosq, which holds a reference to its context
    mosquitto* mosq = nullptr;

    // The caller's callbacks; silenced once close() lets go of a thread that is still running.
    std::mutex callbackMutex;
    std::function<void(bool, const QString&)> onConnectionChange;
    std::function<void(const MqttRefusal&)> onRefused;
    bool silenced = false;

    // Network thread only.
    bool reportedUp = true; // the last state told to the callback
    QString downReason;     // why the last connection or attempt ended
    bool upThisAttempt = false;
    MqttRefusal connackRefusal;

    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::deque<QByteArray> queue;
    int inflight = 0;          // handed over, not yet sent (QoS 0) or acknowledged (QoS 1)
    std::set<int> readingMids; // handed over, not yet confirmed
    std::set<int> statusMids;  // "online" messages: confirmed like readings but not counted
    std::set<int> earlyMids;   // confirmed before the publishing thread could note them
    int offlineMid = -1;       // the "offline" status in flight while closing
    bool offlineDone = false;
    quint64 epoch = 0;        // connections lost so far
    bool connackSeen = false; // CONNACK handled; readings flow once that loop turn is over
    bool connectedSinceWait = false;
    bool closing = false;     // close() runs: connect at once, retry soon
    bool retryNow = false;    // end the back-off wait
    bool cut = false;         // stop waiting for the broker
    bool stopping = false;    // the pump ends
    bool stopNetwork = false; // the network thread ends
    bool pumpDone = false;
    bool networkDone = false;
    bool closed = false;
    MqttRefusal refusal;
    MqttPublisherStats stats;
};

MqttPublisher::MqttPublisher(MqttPublisherOptions options)
    : m_core(std::make_shared<Core>(std::move(options))) {
    const QString level = mqttTopicLevel(m_core->options.meter);
    m_readingTopic = m_core->options.target.prefix + u'/' + level + u'/' + m_core->options.leaf;
    m_statusTopic = m_core->options.target.prefix + u'/' + level + QStringLiteral("/status");
}

MqttPublisher::~MqttPublisher() {
    close();
}

void MqttPublisher::setOnConnectionChange(std::function<void(bool, const QString&)> callback) {
    std::lock_guard lock(m_core->callbackMutex);
    m_core->onConnectionChange = std::move(callback);
}

void MqttPublisher::setOnRefused(std::function<void(const MqttRefusal&)> callback) {
    std::lock_guard lock(m_core->callbackMutex);
    m_core->onRefused = std::move(callback);
}

bool MqttPublisher::start(QString* error) {
    Core& c = *m_core;
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        if (c.mosq) {
            mosquitto_destroy(c.mosq);
            c.mosq = nullptr;
        }
        return false;
    };
    if (m_started || m_closed) return fail(QStringLiteral("the publisher was started already"));
    const MqttPublisherOptions& o = c.options;
    if (o.qos != 0 && o.qos != 1) return fail(QStringLiteral("QoS must be 0 or 1"));
    if (o.queueLimit < 1) return fail(QStringLiteral("the queue needs room for one reading at least"));
    if (o.target.host.isEmpty() || o.target.port == 0 || o.target.prefix.isEmpty())
        return fail(QStringLiteral("no broker given"));
    QString reading, status, why;
    if (!mqttMeterTopics(o.target, mqttTopicLevel(o.meter), &reading, &status, &why)) return fail(why);
    // The same topic with the leaf asked for ("reading" unless told).
    c.readingTopic = (reading.chopped(int(qstrlen("reading"))) + o.leaf).toUtf8();
    c.statusTopic = status.toUtf8();

    initLibrary();
    c.mosq = mosquitto_new(nullptr, true, &c);
    if (!c.mosq) return fail(QStringLiteral("cannot create an MQTT client"));
    mosquitto_connect_callback_set(c.mosq, &Core::onConnect);
    mosquitto_disconnect_callback_set(c.mosq, &Core::onDisconnect);
    mosquitto_publish_callback_set(c.mosq, &Core::onPublish);
    // Our own thread runs the network loop; libmosquitto must not write from the caller's.
    mosquitto_threaded_set(c.mosq, true);
    int rc = mosquitto_will_set(c.mosq, c.statusTopic.constData(), 7, "offline", 1, true);
    if (rc != MOSQ_ERR_SUCCESS) return fail(QStringLiteral("last will: %1").arg(reasonText(rc, 0)));
    if (!o.credentials.username.isEmpty()) {
        const QByteArray user = o.credentials.username.toUtf8();
        rc = mosquitto_username_pw_set(c.mosq, user.constData(),
                                       o.credentials.password.isNull() ? nullptr
                                                                       : o.credentials.password.constData());
        if (rc != MOSQ_ERR_SUCCESS) return fail(QStringLiteral("credentials: %1").arg(reasonText(rc, 0)));
    }
    if (o.target.tls) {
        // Our own context, so a failed check can be told in words and is not retried.
        if (!c.tls.init(o.target.host, o.target.port, o.caFile, &why)) return fail(why);
        rc = mosquitto_int_option(c.mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_void_option(c.mosq, MOSQ_OPT_SSL_CTX, c.tls.context());
        if (rc != MOSQ_ERR_SUCCESS) return fail(QStringLiteral("TLS: %1").arg(reasonText(rc, 0)));
    }

    m_started = true;
    m_network = std::thread([core = m_core] { core->network(); });
    m_pump = std::thread([core = m_core] { core->pump(); });
    return true;
}

void MqttPublisher::Core::network() {
    // libmosquitto's own loop thread gives up for good on a failed name lookup or
    // TLS handshake; a bench PC that boots before the network is up must not.
    const QByteArray host = options.target.host.toUtf8();
    const int minDelay = std::max(1, options.reconnectMinSeconds);
    const int maxDelay = std::max(minDelay, options.reconnectMaxSeconds);
    int delay = minDelay;
    bool first = true;
    int noTlsInARow = 0;
    for (;;) {
        {
            std::lock_guard lock(m);
            if (stopNetwork) break;
            retryNow = false;
        }
        attempt(host, first);
        first = false;
        if (stopRequested()) break;
        MqttRefusal refused;
        const AttemptEnd end = judgeAttempt(&noTlsInARow, &refused);
        if (end == AttemptEnd::RetryAtOnce) continue;
        if (end == AttemptEnd::Refused) {
            refuse(refused);
            break;
        }
        if (!downReason.isEmpty()) reportDown(downReason);
        waitBeforeRetry(minDelay, maxDelay, &delay);
    }
    std::lock_guard lock(m);
    networkDone = true;
    cv.notify_all();
}

void MqttPublisher::Core::attempt(const QByteArray& host, bool first) {
    if (options.target.tls) tls.beginAttempt();
    connackRefusal = {};
    downReason.clear();
    upThisAttempt = false;
    errno = 0;
    const int rc =
        first ? mosquitto_connect_async(mosq, host.constData(), options.target.port, options.keepAliveSeconds)
              : mosquitto_reconnect_async(mosq);
    const int savedErrno = errno;
    if (rc == MOSQ_ERR_SUCCESS)
        loopWhileConnected();
    else
        downReason = QStringLiteral("cannot reach the broker (%1)").arg(reasonText(rc, savedErrno));
}

void MqttPublisher::Core::loopWhileConnected() {
    for (;;) {
        int timeoutMs = 1000;
        {
            std::lock_guard lock(m);
            if (closing) timeoutMs = kClosingLoopMs;
        }
        const int loopRc = mosquitto_loop(mosq, timeoutMs, 1);
        {
            // The CONNACK's loop turn is over, and with it libmosquitto's sending
            // again of what the last connection left unacknowledged: newer
            // readings may follow now.
            std::lock_guard lock(m);
            if (connackSeen) {
                connackSeen = false;
                stats.connected = true;
                cv.notify_all();
            }
        }
        if (loopRc != MOSQ_ERR_SUCCESS || stopRequested()) break;
    }
}

// A refusal, the broker's or the TLS handshake's, ends the retries.
MqttPublisher::Core::AttemptEnd MqttPublisher::Core::judgeAttempt(int* noTlsInARow, MqttRefusal* refused) {
    *refused = connackRefusal;
    if (refused->kind == MqttRefusal::Kind::None && options.target.tls) {
        QString text;
        const MqttTlsFailure f = tls.failure(&text);
        if (f == MqttTlsFailure::NoTls) {
            // A TLS broker in the middle of a restart can hang up the same way: once more at once.
            if (++*noTlsInARow < 2) return AttemptEnd::RetryAtOnce;
            *refused = {MqttRefusal::Kind::NoTls, text};
        } else if (f != MqttTlsFailure::None) {
            *refused = {f == MqttTlsFailure::Untrusted ? MqttRefusal::Kind::Untrusted
                                                       : MqttRefusal::Kind::Certificate,
                        text};
        } else {
            *noTlsInARow = 0;
        }
    }
    return refused->kind == MqttRefusal::Kind::None ? AttemptEnd::Retry : AttemptEnd::Refused;
}

// Doubling up to maxDelay, back to minDelay after a connection; minDelay while closing.
void MqttPublisher::Core::waitBeforeRetry(int minDelay, int maxDelay, int* delay) {
    std::unique_lock lock(m);
    if (connectedSinceWait) *delay = minDelay;
    connectedSinceWait = false;
    const int wait = closing ? minDelay : *delay;
    cv.wait_for(lock, std::chrono::seconds(wait), [&] { return stopNetwork || retryNow; });
    if (!closing) *delay = std::min(*delay * 2, maxDelay);
}

void MqttPublisher::Core::reportDown(const QString& why) {
    // Once per outage, not once per attempt.
    if (!reportedUp) return;
    reportedUp = false;
    tellConnection(false, why + QStringLiteral("; retrying"));
}

void MqttPublisher::Core::tellConnection(bool up, const QString& why) {
    std::lock_guard lock(callbackMutex);
    if (!silenced && onConnectionChange) onConnectionChange(up, why);
}

void MqttPublisher::Core::refuse(const MqttRefusal& r) {
    {
        std::lock_guard lock(m);
        refusal = r;
    }
    cv.notify_all();
    std::lock_guard lock(callbackMutex);
    if (!silenced && onRefused) onRefused(r);
}

void MqttPublisher::publish(QByteArray payload) {
    Core& c = *m_core;
    {
        std::lock_guard lock(c.m);
        if (c.closing || c.closed) return;
        ++c.stats.accepted;
        if (c.queue.size() >= size_t(c.options.queueLimit)) {
            c.queue.pop_front();
            ++c.stats.dropped;
        }
        c.queue.push_back(std::move(payload));
    }
    c.cv.notify_all();
}

void MqttPublisher::Core::pump() {
    std::unique_lock lock(m);
    for (;;) {
        cv.wait(lock, [&] { return stopping || (stats.connected && !queue.empty() && inflight < kWindow); });
        if (stopping) break;
        QByteArray payload = std::move(queue.front());
        queue.pop_front();
        ++inflight;
        const quint64 epochBefore = epoch;
        lock.unlock();
        int mid = 0;
        const int rc = mosquitto_publish(mosq, &mid, readingTopic.constData(), int(payload.size()),
                                         payload.constData(), options.qos, false);
        lock.lock();
        handOver(rc, mid, epochBefore, std::move(payload));
    }
    pumpDone = true;
    cv.notify_all();
}

// Under m: what became of one reading handed to libmosquitto.
void MqttPublisher::Core::handOver(int rc, int mid, quint64 epochBefore, QByteArray payload) {
    auto confirmed = [&] {
        --inflight;
        ++(options.qos == 1 ? stats.acknowledged : stats.sent);
        cv.notify_all();
    };
    auto backToTheHead = [&] {
        // Not taken: back to the head of the queue, unless newer readings filled it
        // meanwhile, in which case it is the oldest. Then wait for the next connect.
        --inflight;
        if (queue.size() < size_t(options.queueLimit))
            queue.push_front(std::move(payload));
        else
            ++stats.dropped;
        // Unless a new connection has come up meanwhile, this one is gone.
        if (epochBefore == epoch) stats.connected = false;
        cv.notify_all();
    };
    const bool taken = rc == MOSQ_ERR_SUCCESS;
    const bool noConnection = rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST;
    if (options.qos == 1 && (taken || noConnection)) {
        // libmosquitto keeps a QoS 1 message it could not send and sends it again
        // first on the next connection: in flight either way.
        if (earlyMids.erase(mid))
            confirmed();
        else
            readingMids.insert(mid);
    } else if (taken) {
        if (earlyMids.erase(mid)) {
            confirmed();
        } else if (epochBefore != epoch) {
            // Queued on a connection that broke before it was written.
            --inflight;
            ++stats.lost;
            cv.notify_all();
        } else {
            readingMids.insert(mid);
        }
    } else if (noConnection) {
        backToTheHead();
    } else {
        // The broker would never take this one (too large).
        --inflight;
        ++stats.dropped;
        cv.notify_all();
    }
}

bool MqttPublisher::Core::publishStatus(const char* text, int* mid) {
    return mosquitto_publish(mosq, mid, statusTopic.constData(), int(qstrlen(text)), text, 1, true) ==
           MOSQ_ERR_SUCCESS;
}

void MqttPublisher::Core::onConnect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<Core*>(obj);
    if (rc != 0) {
        // 4: bad user name or password; 5: not authorised (mosquitto's answer to both).
        if (rc == 4 || rc == 5) {
            self->connackRefusal = {
                MqttRefusal::Kind::Credentials,
                self->options.credentials.username.isEmpty()
                    ? QStringLiteral("the broker refused the connection: not authorised (it may want a user "
                                     "name: set KM305_MQTT_USERNAME and KM305_MQTT_PASSWORD or "
                                     "KM305_MQTT_PASSWORD_FILE)")
                    : QStringLiteral("the broker refused the user name or password")};
        } else {
            self->downReason = QStringLiteral("the broker refused the connection: %1")
                                   .arg(QString::fromUtf8(mosquitto_connack_string(rc)));
        }
        return;
    }
    // Before any reading of this connection, so a subscriber sees the meter online first.
    int mid = 0;
    const bool sent = self->publishStatus("online", &mid);
    {
        std::lock_guard lock(self->m);
        // Same thread as onPublish: it cannot have been confirmed yet.
        if (sent) self->statusMids.insert(mid);
        self->connackSeen = true;
        ++self->stats.connects;
        self->connectedSinceWait = true;
    }
    self->reportedUp = true;
    self->upThisAttempt = true;
    self->tellConnection(true, QString());
}

void MqttPublisher::Core::onDisconnect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<Core*>(obj);
    {
        std::lock_guard lock(self->m);
        self->stats.connected = false;
        self->connackSeen = false;
        ++self->epoch;
        // libmosquitto keeps QoS 1 messages and sends them again after a reconnect;
        // QoS 0 packets not yet written are gone with the connection.
        if (self->options.qos == 0 && !self->closed) {
            self->stats.lost += quint64(self->readingMids.size());
            self->inflight -= int(self->readingMids.size());
            self->readingMids.clear();
        }
    }
    self->cv.notify_all();
    if (rc == MOSQ_ERR_SUCCESS || !self->downReason.isEmpty()) return;
    const QString what =
        self->upThisAttempt ? QStringLiteral("lost the broker") : QStringLiteral("cannot reach the broker");
    if (rc == MOSQ_ERR_KEEPALIVE)
        self->downReason =
            QStringLiteral("no answer from the broker for %1 s").arg(self->options.keepAliveSeconds);
    else if (rc == MOSQ_ERR_CONN_LOST)
        self->downReason = QStringLiteral("%1 (the connection was closed)").arg(what);
    else
        self->downReason = QStringLiteral("%1 (%2)").arg(what, reasonText(rc, errno));
}

void MqttPublisher::Core::onPublish(mosquitto*, void* obj, int mid) {
    auto* self = static_cast<Core*>(obj);
    {
        std::lock_guard lock(self->m);
        if (self->readingMids.erase(mid)) {
            --self->inflight;
            ++(self->options.qos == 1 ? self->stats.acknowledged : self->stats.sent);
        } else if (self->statusMids.erase(mid)) {
        } else if (mid == self->offlineMid) {
            self->offlineDone = true;
        } else {
            self->earlyMids.insert(mid);
        }
    }
    self->cv.notify_all();
}

void MqttPublisher::cutShort() {
    {
        std::lock_guard lock(m_core->m);
        m_core->cut = true;
    }
    m_core->cv.notify_all();
}

MqttPublisherStats MqttPublisher::close(std::chrono::milliseconds drain) {
    if (m_closed) return m_final;
    m_closed = true;
    std::shared_ptr<Core> c = m_core;
    if (!m_started) {
        m_final = c->closeUnstarted();
        return m_final;
    }
    c->drainUntil(Clock::now() + drain);
    // A goodbye cancels the last will: only a broker that has "offline" already gets one.
    // Without it the broker sees the socket close and publishes the will instead.
    if (c->sayOfflineAndStop()) mosquitto_disconnect(c->mosq);
    m_final = c->endThreads();
    if (!c->threadsEnded()) {
        m_pump.detach();
        m_network.detach();
        return m_final;
    }
    m_pump.join();
    m_network.join();
    // The socket closes now, not when this object goes: a broker not told "offline" publishes the will.
    mosquitto_destroy(c->mosq);
    c->mosq = nullptr;
    return m_final;
}

MqttPublisherStats MqttPublisher::Core::closeUnstarted() {
    std::lock_guard lock(m);
    closed = true;
    stats.dropped += queue.size();
    queue.clear();
    return stats;
}

// Until what is queued is handed over and confirmed, the broker refuses, or the wait is cut short.
void MqttPublisher::Core::drainUntil(Clock::time_point end) {
    std::unique_lock lock(m);
    closing = true;
    retryNow = !stats.connected;
    cv.notify_all();
    cv.wait_until(lock, end, [&] {
        return cut || refusal.kind != MqttRefusal::Kind::None || (queue.empty() && inflight == 0);
    });
}

// "offline" to a connected broker, then both threads told to end; whether the broker confirmed it.
bool MqttPublisher::Core::sayOfflineAndStop() {
    bool offlineConfirmed = false;
    {
        std::unique_lock lock(m);
        if (stats.connected) {
            // Said even when cut short (then not waited for): it also wakes the network loop.
            lock.unlock();
            int mid = -1;
            const bool sent = publishStatus("offline", &mid);
            lock.lock();
            offlineMid = mid;
            if (sent && earlyMids.erase(mid)) offlineDone = true;
            if (sent)
                cv.wait_until(lock, Clock::now() + kOfflineWait,
                              [&] { return offlineDone || !stats.connected || cut; });
            offlineConfirmed = offlineDone;
        }
        stopping = true;
        stopNetwork = true;
    }
    cv.notify_all();
    return offlineConfirmed;
}

// The threads' end waited for a little; what was never confirmed counts as dropped.
MqttPublisherStats MqttPublisher::Core::endThreads() {
    std::unique_lock lock(m);
    const bool done = cv.wait_until(lock, Clock::now() + std::chrono::milliseconds(kClosingLoopMs) + 1s,
                                    [&] { return pumpDone && networkDone; });
    closed = true;
    stats.connected = false;
    stats.dropped += queue.size() + quint64(inflight);
    queue.clear();
    inflight = 0;
    readingMids.clear();
    stats.queued = 0;
    const MqttPublisherStats final = stats;
    if (!done) {
        // Stuck in a name lookup: the thread ends by itself later, and tells nobody.
        lock.unlock();
        std::lock_guard silence(callbackMutex);
        silenced = true;
    }
    return final;
}

MqttPublisherStats MqttPublisher::stats() const {
    std::lock_guard lock(m_core->m);
    MqttPublisherStats s = m_core->stats;
    s.queued = m_core->queue.size();
    return s;
}

MqttRefusal MqttPublisher::refusal() const {
    std::lock_guard lock(m_core->m);
    return m_core->refusal;
}

bool MqttPublisher::waitConnected(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_core->m);
    return m_core->cv.wait_for(lock, timeout, [&] { return m_core->stats.connected; });
}

bool MqttPublisher::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_core->m);
    return m_core->cv.wait_for(lock, timeout, [&] { return m_core->queue.empty() && m_core->inflight == 0; });
}

} // namespace km
