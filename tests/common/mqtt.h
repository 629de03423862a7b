// SPDX-License-Identifier: GPL-3.0-or-later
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
#include <thread>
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
    void freeze();    // SIGSTOP: it holds its connections and answers nothing
    void thaw();      // SIGCONT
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

// A loopback TCP relay in front of a broker, for outages a test controls. hold() keeps what
// clients send from the broker, which then acknowledges nothing (readings stay in flight);
// cut() closes every connection and throws the held bytes away, as a broken network does, and
// lets new connections through again.
class Relay {
public:
    explicit Relay(quint16 brokerPort);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    quint16 port() const { return port_; }
    void hold();
    void cut();
    // Waits until at least n whole PUBLISH packets are held; false when the time runs out.
    bool waitHeldPublishes(int n, std::chrono::milliseconds timeout = 15s);

private:
    struct Link {
        int client = -1;
        int broker = -1;
        QByteArray held; // client bytes kept from the broker
    };
    void run();
    void wake();

    quint16 brokerPort_;
    quint16 port_ = 0;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Link> links_;
    bool holding_ = false;
    bool cutPending_ = false;
    bool stop_ = false;
    int heldPublishes_ = 0;
};

// Certificates made with openssl for one test: a CA and, signed by it, a broker certificate
// for 127.0.0.1 ("good"), one that ran out on 2020-01-02 ("expired") and one for
// broker.example ("wronghost"); and a second CA nobody uses ("other-ca"). EC keys, quick to make.
class TestPki {
public:
    TestPki();
    bool ok() const { return ok_; }
    QString error() const { return error_; }
    QString file(const QString& name) const { return dir_.filePath(name); }
    // mosquitto listener lines for a TLS listener with the named broker certificate.
    QStringList listener(const QString& cert) const;

private:
    bool openssl(const QStringList& args);
    QTemporaryDir dir_;
    bool ok_ = false;
    QString error_;
};

// Broker config lines that admit one user with this password (hashed into a file in dir by
// mosquitto_passwd, so no password is on a command line); empty when that fails.
QStringList passwordConfig(const QTemporaryDir& dir, const QString& user, const QByteArray& password);

// Free TCP port on 127.0.0.1 (free when asked; the broker start retries on a clash).
quint16 freeLoopbackPort();

} // namespace km::test
