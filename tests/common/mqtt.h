#pragma once
// A real broker and a real subscriber for the publisher's tests: Debian's
// mosquitto on a free loopback port with a config of its own in a temporary
// folder, and a libmosquitto client that records what arrives. Every wait is
// bounded; nothing listens on or connects to anything but 127.0.0.1.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace km::test {

using namespace std::chrono_literals;

class Broker {
public:
    // Extra lines go into the config (a password file, TLS listener options).
    explicit Broker(QStringList extraConfig = {});
    ~Broker();

    // Picks a free port the first time; later starts reuse it. False (with the
    // broker's output in error()) when it does not come up within the time.
    bool start();
    void terminate(); // SIGTERM: saves its sessions, like a service stop
    void kill();      // SIGKILL: a crash
    quint16 port() const { return port_; }
    QString dir() const { return dir_.path(); }
    QString output() const { return output_; }

private:
    bool startOnce();

    QTemporaryDir dir_;
    QStringList extra_;
    quint16 port_ = 0;
    QProcess proc_;
    QString output_;
};

struct Message {
    QString topic;
    QByteArray payload;
    bool retained = false;
    qint64 receivedNs = 0; // steady clock, when the client library handed it over
};

class Subscriber {
public:
    // clientId empty: a clean session; otherwise a lasting one (QoS 1) that the
    // broker keeps across its restart.
    Subscriber(quint16 port, QString filter, QString clientId = {});
    ~Subscriber();

    bool connected(std::chrono::milliseconds timeout = 10s); // connected and subscribed
    // Waits until pred(messages) holds; false when the time runs out.
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                 std::chrono::milliseconds timeout = 15s);
    std::vector<Message> messages() const;
    std::vector<Message> on(const QString& topic) const;

private:
    static void onConnect(mosquitto*, void*, int);
    static void onSubscribe(mosquitto*, void*, int, int, const int*);
    static void onMessage(mosquitto*, void*, const mosquitto_message*);

    mosquitto* mosq_ = nullptr;
    QByteArray filter_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::atomic<bool> subscribed_{false}; // also written under m_, for the condition variable
    std::vector<Message> messages_;
};

// Free TCP port on 127.0.0.1 (free when asked; the broker start retries on a clash).
quint16 freeLoopbackPort();

} // namespace km::test
