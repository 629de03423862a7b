#include "mqttpublisher.h"

#include <mosquitto.h>

namespace km {

namespace {

// At most this many readings handed to libmosquitto and not yet confirmed; the
// rest wait in our bounded queue rather than in its unbounded one.
constexpr int kWindow = 20;

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

QString reasonText(int rc) {
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

MqttPublisher::MqttPublisher(MqttPublisherOptions options)
    : options_(std::move(options)),
      readingTopic_(options_.target.prefix + u'/' + mqttTopicLevel(options_.meter) +
                    QStringLiteral("/reading")),
      statusTopic_(options_.target.prefix + u'/' + mqttTopicLevel(options_.meter) +
                   QStringLiteral("/status")),
      readingTopicUtf8_(readingTopic_.toUtf8()), statusTopicUtf8_(statusTopic_.toUtf8()) {}

MqttPublisher::~MqttPublisher() {
    close();
}

void MqttPublisher::setOnConnectionChange(std::function<void(bool, const QString&)> callback) {
    onConnectionChange_ = std::move(callback);
}

bool MqttPublisher::start(QString* error) {
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        if (mosq_) {
            mosquitto_destroy(mosq_);
            mosq_ = nullptr;
        }
        return false;
    };
    if (mosq_ || closed_) return fail(QStringLiteral("the publisher was started already"));
    if (options_.qos != 0 && options_.qos != 1) return fail(QStringLiteral("QoS must be 0 or 1"));
    if (options_.queueLimit < 1) return fail(QStringLiteral("the queue needs room for one reading at least"));
    if (options_.target.host.isEmpty() || options_.target.port == 0 || options_.target.prefix.isEmpty())
        return fail(QStringLiteral("no broker given"));

    initLibrary();
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) return fail(QStringLiteral("cannot create an MQTT client"));
    mosquitto_connect_callback_set(mosq_, &MqttPublisher::onConnect);
    mosquitto_disconnect_callback_set(mosq_, &MqttPublisher::onDisconnect);
    mosquitto_publish_callback_set(mosq_, &MqttPublisher::onPublish);
    // Our own thread runs the network loop; libmosquitto must not write from the caller's.
    mosquitto_threaded_set(mosq_, true);
    int rc = mosquitto_will_set(mosq_, statusTopicUtf8_.constData(), 7, "offline", 1, true);
    if (rc != MOSQ_ERR_SUCCESS) return fail(QStringLiteral("last will: %1").arg(reasonText(rc)));
    if (!options_.credentials.username.isEmpty()) {
        const QByteArray user = options_.credentials.username.toUtf8();
        rc = mosquitto_username_pw_set(
            mosq_, user.constData(),
            options_.credentials.password.isNull() ? nullptr : options_.credentials.password.constData());
        if (rc != MOSQ_ERR_SUCCESS) return fail(QStringLiteral("credentials: %1").arg(reasonText(rc)));
    }
    if (options_.target.tls) {
        if (options_.caFile.isEmpty()) {
            rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            const QByteArray ca = options_.caFile.toLocal8Bit();
            rc = mosquitto_tls_set(mosq_, ca.constData(), nullptr, nullptr, nullptr, nullptr);
        }
        if (rc != MOSQ_ERR_SUCCESS) return fail(QStringLiteral("TLS: %1").arg(reasonText(rc)));
    }

    network_ = std::thread([this] { network(); });
    pump_ = std::thread([this] { pump(); });
    return true;
}

void MqttPublisher::network() {
    // libmosquitto's own loop thread gives up for good on a failed name lookup or
    // TLS handshake; a bench PC that boots before the network is up must not.
    const QByteArray host = options_.target.host.toUtf8();
    const int minDelay = std::max(1, options_.reconnectMinSeconds);
    const int maxDelay = std::max(minDelay, options_.reconnectMaxSeconds);
    int delay = minDelay;
    bool first = true;
    while (!stopNetwork_) {
        const int rc = first ? mosquitto_connect_async(mosq_, host.constData(), options_.target.port,
                                                       options_.keepAliveSeconds)
                             : mosquitto_reconnect_async(mosq_);
        first = false;
        if (rc == MOSQ_ERR_SUCCESS) {
            // One second at most between looks at the stop flag; a publish or the
            // disconnect wakes the loop at once.
            for (int guard = 0; !stopNetwork_ && mosquitto_loop(mosq_, 1000, 1) == MOSQ_ERR_SUCCESS;
                 ++guard) {
            }
        } else {
            reportDown(QStringLiteral("cannot reach the broker (%1)").arg(reasonText(rc)));
        }
        if (stopNetwork_) break;
        std::unique_lock lock(m_);
        if (connectedSinceWait_) delay = minDelay;
        connectedSinceWait_ = false;
        cv_.wait_for(lock, std::chrono::seconds(delay), [&] { return bool(stopNetwork_); });
        delay = std::min(delay * 2, maxDelay);
    }
    // Say goodbye if there is a connection, so the broker need not send the will.
    if (mosquitto_disconnect(mosq_) == MOSQ_ERR_SUCCESS)
        for (int i = 0; i < 5 && mosquitto_loop(mosq_, 100, 1) == MOSQ_ERR_SUCCESS; ++i) {
        }
}

void MqttPublisher::reportDown(const QString& why) {
    // Once per outage, not once per attempt.
    if (!reportedUp_) return;
    reportedUp_ = false;
    if (onConnectionChange_) onConnectionChange_(false, why + QStringLiteral("; retrying"));
}

void MqttPublisher::publish(QByteArray payload) {
    {
        std::lock_guard lock(m_);
        if (closed_ || stopping_) return;
        ++stats_.accepted;
        if (queue_.size() >= size_t(options_.queueLimit)) {
            queue_.pop_front();
            ++stats_.dropped;
        }
        queue_.push_back(std::move(payload));
    }
    cv_.notify_all();
}

void MqttPublisher::pump() {
    std::unique_lock lock(m_);
    for (;;) {
        cv_.wait(lock,
                 [&] { return stopping_ || (stats_.connected && !queue_.empty() && inflight_ < kWindow); });
        if (stopping_) return;
        QByteArray payload = std::move(queue_.front());
        queue_.pop_front();
        ++inflight_;
        lock.unlock();
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, readingTopicUtf8_.constData(), int(payload.size()),
                                         payload.constData(), options_.qos, false);
        lock.lock();
        if (rc == MOSQ_ERR_SUCCESS) {
            if (earlyMids_.erase(mid)) {
                --inflight_;
                ++stats_.delivered;
                cv_.notify_all();
            } else {
                readingMids_.insert(mid);
            }
        } else if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_NOMEM) {
            // Not taken: back to the head of the queue, unless newer readings filled
            // it meanwhile, in which case it is the oldest. Then wait for the next
            // connect rather than spin.
            --inflight_;
            if (queue_.size() < size_t(options_.queueLimit))
                queue_.push_front(std::move(payload));
            else
                ++stats_.dropped;
            if (rc != MOSQ_ERR_NOMEM) stats_.connected = false;
            cv_.notify_all();
        } else {
            // The broker would never take this one (too large, bad UTF-8 in the topic).
            --inflight_;
            ++stats_.dropped;
        }
    }
}

bool MqttPublisher::publishStatus(const char* text, int* mid) {
    return mosquitto_publish(mosq_, mid, statusTopicUtf8_.constData(), int(qstrlen(text)), text, 1, true) ==
           MOSQ_ERR_SUCCESS;
}

void MqttPublisher::onConnect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<MqttPublisher*>(obj);
    if (rc != 0) {
        self->reportDown(QStringLiteral("the broker refused the connection: %1")
                             .arg(QString::fromUtf8(mosquitto_connack_string(rc))));
        return;
    }
    // Before any reading of this connection, so a subscriber sees the meter online first.
    int mid = 0;
    const bool sent = self->publishStatus("online", &mid);
    {
        std::lock_guard lock(self->m_);
        // Same thread as onPublish: it cannot have been confirmed yet.
        if (sent) self->statusMids_.insert(mid);
        self->stats_.connected = true;
        ++self->stats_.connects;
        self->connectedSinceWait_ = true;
    }
    self->cv_.notify_all();
    self->reportedUp_ = true;
    if (self->onConnectionChange_) self->onConnectionChange_(true, QString());
}

void MqttPublisher::onDisconnect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<MqttPublisher*>(obj);
    {
        std::lock_guard lock(self->m_);
        self->stats_.connected = false;
        // libmosquitto keeps QoS 1 messages and sends them again after a reconnect;
        // QoS 0 packets not yet written are gone with the connection.
        if (self->options_.qos == 0) {
            self->stats_.lost += quint64(self->inflight_);
            self->inflight_ = 0;
            self->readingMids_.clear();
            self->earlyMids_.clear();
        }
    }
    self->cv_.notify_all();
    if (rc != 0) self->reportDown(QStringLiteral("lost the broker (%1)").arg(reasonText(rc)));
}

void MqttPublisher::onPublish(mosquitto*, void* obj, int mid) {
    auto* self = static_cast<MqttPublisher*>(obj);
    {
        std::lock_guard lock(self->m_);
        if (self->readingMids_.erase(mid)) {
            --self->inflight_;
            ++self->stats_.delivered;
        } else if (self->statusMids_.erase(mid)) {
        } else if (mid == self->offlineMid_) {
            self->offlineDone_ = true;
        } else {
            self->earlyMids_.insert(mid);
        }
    }
    self->cv_.notify_all();
}

MqttPublisherStats MqttPublisher::close(std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(m_);
        if (closed_) return stats_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (mosq_ && pump_.joinable()) {
        std::unique_lock lock(m_);
        cv_.wait_until(lock, deadline,
                       [&] { return !stats_.connected || (queue_.empty() && inflight_ == 0); });
        if (stats_.connected) {
            lock.unlock();
            int mid = -1;
            const bool sent = publishStatus("offline", &mid);
            lock.lock();
            offlineMid_ = mid;
            if (sent && earlyMids_.erase(mid)) offlineDone_ = true;
            if (sent)
                cv_.wait_until(
                    lock,
                    std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)),
                    [&] { return offlineDone_ || !stats_.connected; });
        }
        stopping_ = true;
    }
    {
        std::lock_guard lock(m_);
        stopping_ = true;
        stopNetwork_ = true;
    }
    cv_.notify_all();
    if (pump_.joinable()) pump_.join();
    if (network_.joinable()) network_.join();
    if (mosq_) {
        mosquitto_destroy(mosq_);
        mosq_ = nullptr;
    }
    std::lock_guard lock(m_);
    closed_ = true;
    stats_.connected = false;
    stats_.dropped += queue_.size() + (options_.qos == 1 ? quint64(inflight_) : 0);
    if (options_.qos == 0) stats_.lost += quint64(inflight_);
    queue_.clear();
    inflight_ = 0;
    stats_.queued = 0;
    return stats_;
}

MqttPublisherStats MqttPublisher::stats() const {
    std::lock_guard lock(m_);
    MqttPublisherStats s = stats_;
    s.queued = queue_.size();
    return s;
}

bool MqttPublisher::waitConnected(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return stats_.connected; });
}

bool MqttPublisher::waitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return queue_.empty() && inflight_ == 0; });
}

} // namespace km
