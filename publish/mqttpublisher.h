// SPDX-License-Identifier: GPL-3.0-or-later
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
// reconnects with back-off; a second one hands queued readings over to
// libmosquitto, a bounded number at a time. While the broker is away, readings
// wait in a queue of a fixed size; when it is full the oldest is dropped and
// counted.
//
// Order: at QoS 1 the readings a lost connection left unacknowledged go out
// again first on the next one (libmosquitto sends them again as it connects);
// newer ones follow only after that, so a subscriber sees each meter's
// readings in the order they were published.
//
// A broker that refuses us for good (our user name or password, its
// certificate, no TLS where TLS was asked for) is not retried: the refusal is
// reported once and the publisher stops connecting. A broker that is only away
// is retried for as long as the publisher lives.

#include "mqtttarget.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace km {

struct MqttPublisherOptions {
    MqttTarget target;
    MqttCredentials credentials;
    QString meter; // the meter's topic level, usually its serial (made safe with mqttTopicLevel)
    int qos = 0;   // 0 or 1
    // The last topic level of what is published ("part" for inspect's records).
    QString leaf = QStringLiteral("reading");
    int queueLimit = 10000;
    int keepAliveSeconds = 30;
    // Back-off between attempts: doubles from min up to max.
    int reconnectMinSeconds = 1;
    int reconnectMaxSeconds = 4;
    QString caFile; // TLS only: a PEM bundle to trust; empty: the system's CA store
};

struct MqttPublisherStats {
    quint64 accepted = 0;     // publish() calls
    quint64 sent = 0;         // QoS 0: written whole to the broker's socket (nothing confirms more)
    quint64 acknowledged = 0; // QoS 1: acknowledged by the broker
    quint64 dropped = 0;      // never taken: pushed out of a full queue, refused, or left when closed
    quint64 lost = 0;         // QoS 0 only: handed over, but the connection broke before it was written
    quint64 queued = 0;       // waiting now
    quint64 connects = 0;     // successful connections so far
    bool connected = false;
};

// Why a broker will never take this publisher as it is configured.
struct MqttRefusal {
    enum class Kind {
        None,
        Credentials, // the broker refused the user name or password (or wants one)
        Untrusted,   // its certificate is not signed by a CA we trust
        Certificate, // its certificate is expired, not yet valid, or for another host
        NoTls,       // mqtts:// to a port that does not speak TLS
    };
    Kind kind = Kind::None;
    QString text; // one line, never holding a password
};

class MqttPublisher {
public:
    static constexpr std::chrono::milliseconds kDefaultDrain{5000};

    explicit MqttPublisher(MqttPublisherOptions options);
    ~MqttPublisher(); // close()
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Called on the network thread when the connection comes up (true) or goes
    // down (false, with the reason), and once when the broker refuses us for
    // good. Set before start(); must not block.
    void setOnConnectionChange(std::function<void(bool up, const QString& why)> callback);
    void setOnRefused(std::function<void(const MqttRefusal&)> callback);

    // Starts connecting in the background. A broker that is not there yet is no
    // error (it is retried); bad options are.
    bool start(QString* error);

    // Queues one payload for PREFIX/<meter>/reading. Takes a lock for a few
    // instructions; never touches the network. Thread-safe.
    void publish(QByteArray payload);

    // Ends publishing: connects at once if it is not connected (a broker back
    // during the back-off is not left waiting), hands over what the broker takes
    // within `drain`, publishes "offline" and disconnects. Returns within about
    // drain + 2 s whatever the broker does; what is not sent or acknowledged by
    // then counts as dropped. Idempotent; the destructor calls it.
    MqttPublisherStats close(std::chrono::milliseconds drain = kDefaultDrain);

    // Makes a running or later close() stop waiting for the broker. Thread-safe.
    void cutShort();

    MqttPublisherStats stats() const;
    MqttRefusal refusal() const;

    // For start-up messages and tests: true once connected / once nothing is
    // queued or in flight, false if the time runs out first.
    bool waitConnected(std::chrono::milliseconds timeout) const;
    bool waitIdle(std::chrono::milliseconds timeout) const;

    QString readingTopic() const { return m_readingTopic; }
    QString statusTopic() const { return m_statusTopic; }

private:
    struct Core;
    // Shared with the threads, so a thread stuck in a name lookup can be let go
    // at close and end on its own.
    std::shared_ptr<Core> m_core;
    QString m_readingTopic;
    QString m_statusTopic;
    std::thread m_pump;
    std::thread m_network;
    bool m_started = false;
    bool m_closed = false;
    MqttPublisherStats m_final;
};

} // namespace km
