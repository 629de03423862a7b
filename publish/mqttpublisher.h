#pragma once
// Publishes one meter's readings to an MQTT broker without ever making the
// caller wait for the network.
//
//   PREFIX/<meter>/reading   each reading's payload, QoS 0 or 1, not retained
//   PREFIX/<meter>/status    "online" (retained) on every connect; "offline"
//                            (retained) on close, and as the last will, so a
//                            crash or a pulled cable shows offline too
//
// One connection per meter: a connection carries one last will, and each meter
// needs its own. A network thread of ours runs libmosquitto's loop and
// reconnects with exponential back-off; a second one hands queued readings over
// to libmosquitto, a bounded number at a time. While the broker is away,
// readings wait in a queue of a fixed size; when it is full the oldest is
// dropped and counted.

#include "mqtttarget.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

struct mosquitto;

namespace km {

struct MqttPublisherOptions {
    MqttTarget target;
    MqttCredentials credentials;
    QString meter; // the meter's topic level, usually its serial (made safe with mqttTopicLevel)
    int qos = 0;   // 0 or 1
    int queueLimit = 10000;
    int keepAliveSeconds = 30;
    int reconnectMinSeconds = 1;
    int reconnectMaxSeconds = 30;
    QString caFile; // TLS only; empty: the system's CA store
};

struct MqttPublisherStats {
    quint64 accepted = 0;  // publish() calls
    quint64 delivered = 0; // QoS 1: acknowledged by the broker; QoS 0: written to the socket
    quint64 dropped = 0;   // pushed out of a full queue, or never handed over when closed
    quint64 lost = 0;      // QoS 0 only: written to no socket because the connection broke first
    quint64 queued = 0;    // waiting now
    quint64 connects = 0;  // successful connections so far
    bool connected = false;
};

class MqttPublisher {
public:
    explicit MqttPublisher(MqttPublisherOptions options);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Called on libmosquitto's thread when the connection comes up (true) or
    // goes down (false, with the reason). Set before start(); must not block.
    void setOnConnectionChange(std::function<void(bool up, const QString& why)> callback);

    // Starts connecting in the background. A broker that is not there yet is no
    // error (it is retried); bad options are.
    bool start(QString* error);

    // Queues one payload for PREFIX/<meter>/reading. Takes a lock for a few
    // instructions; never touches the network. Thread-safe.
    void publish(QByteArray payload);

    // Hands over what the broker takes within `timeout`, publishes "offline",
    // disconnects and stops the threads. What is still queued then counts as
    // dropped. Idempotent; the destructor calls it.
    MqttPublisherStats close(std::chrono::milliseconds timeout = std::chrono::seconds(2));

    MqttPublisherStats stats() const;

    // For start-up messages and tests: true once connected / once nothing is
    // queued or in flight, false if the time runs out first.
    bool waitConnected(std::chrono::milliseconds timeout) const;
    bool waitIdle(std::chrono::milliseconds timeout) const;

    QString readingTopic() const { return readingTopic_; }
    QString statusTopic() const { return statusTopic_; }

private:
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onPublish(mosquitto*, void* self, int mid);
    void pump();
    void network();
    void reportDown(const QString& why);
    bool publishStatus(const char* text, int* mid);

    const MqttPublisherOptions options_;
    const QString readingTopic_;
    const QString statusTopic_;
    const QByteArray readingTopicUtf8_;
    const QByteArray statusTopicUtf8_;
    std::function<void(bool, const QString&)> onConnectionChange_;

    mosquitto* mosq_ = nullptr;
    std::thread pump_;
    std::thread network_;
    std::atomic<bool> stopNetwork_{false};
    bool reportedUp_ = true; // network thread only: the last state told to the callback

    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::deque<QByteArray> queue_;
    int inflight_ = 0;
    std::set<int> readingMids_; // handed over, not yet confirmed
    std::set<int> statusMids_;  // "online" messages: confirmed like readings but not counted
    std::set<int> earlyMids_;   // confirmed before the publishing thread could note them
    int offlineMid_ = -1;       // the "offline" status in flight while closing
    bool offlineDone_ = false;
    bool connectedSinceWait_ = false;
    bool stopping_ = false;
    bool closed_ = false;
    MqttPublisherStats stats_;
};

} // namespace km
