// MQTT target parsing, credentials, and publishing against a real broker, its restarts and absence.
#include "mqtt.h"
#include "mqttpublisher.h"
#include "mqtttarget.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>
#include <set>
#include <string>

using namespace std::chrono_literals;
using km::MqttPublisher;
using km::MqttPublisherOptions;
using km::test::Broker;
using km::test::Message;
using km::test::Subscriber;

namespace {

MqttPublisherOptions optionsFor(quint16 port, const QString& meter, int qos) {
    MqttPublisherOptions o;
    o.target.host = QStringLiteral("127.0.0.1");
    o.target.port = port;
    o.target.prefix = QStringLiteral("bench/line3");
    o.meter = meter;
    o.qos = qos;
    o.reconnectMinSeconds = 1;
    o.reconnectMaxSeconds = 2;
    return o;
}

QByteArray reading(int i) {
    return QStringLiteral(R"({"serial":"S1","main":"%1","value":%1})").arg(i).toUtf8();
}

// As strings, so a failure prints readable text.
std::vector<std::string> payloads(const std::vector<Message>& msgs, const QString& topic) {
    std::vector<std::string> out;
    for (const Message& m : msgs)
        if (m.topic == topic) out.push_back(m.payload.toStdString());
    return out;
}

// Connection changes reported by the publisher, waited on without sleeping.
struct ConnectionLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<bool, QString>> events;

    void attach(MqttPublisher& p) {
        p.setOnConnectionChange([this](bool up, const QString& why) {
            {
                std::lock_guard lock(m);
                events.emplace_back(up, why);
            }
            cv.notify_all();
        });
    }
    bool waitDown(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return !events.empty() && !events.back().first; });
    }
};

} // namespace

TEST(MqttUrl, Parses) {
    struct Case {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        int port;
        const char* prefix;
    };
    const Case cases[] = {
        {"mqtt://broker.local/plant", true, false, "broker.local", 1883, "plant"},
        {"mqtts://broker.local/plant/line3", true, true, "broker.local", 8883, "plant/line3"},
        {"MQTT://10.0.0.5:1884/a", true, false, "10.0.0.5", 1884, "a"},
        {"mqtt://[::1]:1999/a/b", true, false, "::1", 1999, "a/b"},
        {"mqtt://h/a%20b", true, false, "h", 1883, "a b"},
        {"mqtt://h", false, false, "", 0, ""},
        {"mqtt://h/", false, false, "", 0, ""},
        {"mqtt://h/a//b", false, false, "", 0, ""},
        {"mqtt://h/a/", false, false, "", 0, ""},
        {"mqtt://h/a/+", false, false, "", 0, ""},
        {"mqtt://h/a/%23", false, false, "", 0, ""},
        {"mqtt://h/$SYS/x", false, false, "", 0, ""},
        {"mqtt://h:0/a", false, false, "", 0, ""},
        {"mqtt://h:70000/a", false, false, "", 0, ""},
        {"mqtt:///a", false, false, "", 0, ""},
        {"http://h/a", false, false, "", 0, ""},
        {"mqtt://h/a?x=1", false, false, "", 0, ""},
        {"mqtt://h/a#frag", false, false, "", 0, ""},
        {"h:1883/a", false, false, "", 0, ""},
        {"", false, false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        km::MqttTarget t;
        QString error;
        const bool ok = km::parseMqttUrl(QString::fromUtf8(c.url), &t, &error);
        ASSERT_EQ(ok, c.ok) << error.toStdString();
        if (!ok) {
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        EXPECT_EQ(t.tls, c.tls);
        EXPECT_EQ(t.host, QString::fromUtf8(c.host));
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.prefix, QString::fromUtf8(c.prefix));
    }
}

TEST(MqttUrl, CredentialsInTheUrlAreRefusedAndNotRepeated) {
    for (const char* url :
         {"mqtt://user:hunter2@h/a", "mqtts://user:hunter2@h:8883/a", "mqtt://:hunter2@h/a"}) {
        km::MqttTarget t;
        QString error;
        EXPECT_FALSE(km::parseMqttUrl(QString::fromUtf8(url), &t, &error)) << url;
        EXPECT_FALSE(error.contains(u"hunter2")) << error.toStdString();
        EXPECT_TRUE(error.contains(u"KM305_MQTT_PASSWORD")) << error.toStdString();
    }
}

TEST(MqttUrl, TopicLevelFromOutsideText) {
    EXPECT_EQ(km::mqttTopicLevel(u"0001A2"), QStringLiteral("0001A2"));
    EXPECT_EQ(km::mqttTopicLevel(u"a/b+c#d"), QStringLiteral("a_b_c_d"));
    EXPECT_EQ(km::mqttTopicLevel(QString(QChar(0)) + QStringLiteral("x\n")), QStringLiteral("_x_"));
    EXPECT_EQ(km::mqttTopicLevel(u""), QStringLiteral("_"));
}

TEST(MqttCredentials, FromEnvironmentOrFile) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("pw"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("s3cr\xc3\xa9t\r\nsecond line\n");
    }
    auto env = [](std::initializer_list<std::pair<const char*, QString>> vars) {
        QProcessEnvironment e;
        for (const auto& [k, v] : vars)
            e.insert(QString::fromLatin1(k), v);
        return e;
    };
    struct Case {
        QProcessEnvironment env;
        bool ok;
        QString user;
        QByteArray password;
        bool hasPassword;
    };
    const Case cases[] = {
        {env({}), true, {}, {}, false},
        {env({{"KM305_MQTT_USERNAME", "bench"}}), true, "bench", {}, false},
        {env({{"KM305_MQTT_USERNAME", "bench"}, {"KM305_MQTT_PASSWORD", "pw1"}}), true, "bench", "pw1", true},
        {env({{"KM305_MQTT_USERNAME", "bench"}, {"KM305_MQTT_PASSWORD", ""}}), true, "bench", "", true},
        {env({{"KM305_MQTT_USERNAME", "bench"}, {"KM305_MQTT_PASSWORD_FILE", file}}), true, "bench",
         "s3cr\xc3\xa9t", true},
        {env({{"KM305_MQTT_PASSWORD", "pw1"}}), false, {}, {}, false},
        {env({{"KM305_MQTT_USERNAME", "bench"},
              {"KM305_MQTT_PASSWORD", "pw1"},
              {"KM305_MQTT_PASSWORD_FILE", file}}),
         false,
         {},
         {},
         false},
        {env({{"KM305_MQTT_USERNAME", "bench"}, {"KM305_MQTT_PASSWORD_FILE", dir.filePath("missing")}}),
         false,
         {},
         {},
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        km::MqttCredentials cred;
        QString error;
        ASSERT_EQ(km::mqttCredentialsFromEnvironment(c.env, &cred, &error), c.ok) << error.toStdString();
        if (!c.ok) {
            EXPECT_FALSE(error.isEmpty());
            EXPECT_FALSE(error.contains(u"pw1"));
            continue;
        }
        EXPECT_EQ(cred.username, c.user);
        EXPECT_EQ(cred.password, c.password);
        EXPECT_EQ(!cred.password.isNull(), c.hasPassword);
    }
}

class Publishing : public ::testing::TestWithParam<int> {};

TEST_P(Publishing, EveryReadingArrivesOnceInOrderAfterTheStatus) {
    const int qos = GetParam();
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    Subscriber sub(broker.port(), QStringLiteral("bench/#"));
    ASSERT_TRUE(sub.connected());

    const int n = 500;
    std::vector<std::string> sent;
    {
        MqttPublisher pub(optionsFor(broker.port(), QStringLiteral("S1/x+#"), qos));
        EXPECT_EQ(pub.readingTopic(), QStringLiteral("bench/line3/S1_x__/reading"));
        QString error;
        ASSERT_TRUE(pub.start(&error)) << error.toStdString();
        // Readings published before the connection is up wait in the queue.
        for (int i = 0; i < n; ++i) {
            sent.push_back(reading(i).toStdString());
            pub.publish(reading(i));
        }
        ASSERT_TRUE(pub.waitIdle(15s));
        ASSERT_TRUE(
            sub.waitFor([&](const auto& m) { return payloads(m, pub.readingTopic()).size() >= size_t(n); }));
        const auto stats = pub.close();
        EXPECT_EQ(stats.accepted, quint64(n));
        EXPECT_EQ(stats.delivered, quint64(n));
        EXPECT_EQ(stats.dropped, 0u);
        EXPECT_EQ(stats.connects, 1u);
    }
    const QString status = QStringLiteral("bench/line3/S1_x__/status");
    ASSERT_TRUE(sub.waitFor([&](const auto& m) { return payloads(m, status).size() >= 2; }));
    const auto all = sub.messages();
    EXPECT_EQ(payloads(all, QStringLiteral("bench/line3/S1_x__/reading")), sent);
    for (const Message& m : all)
        EXPECT_FALSE(m.retained) << m.topic.toStdString(); // live, not replayed
    // "online" before the first reading, "offline" after the last one.
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().topic, status);
    EXPECT_EQ(all.front().payload, "online");
    EXPECT_EQ(all.back().topic, status);
    EXPECT_EQ(all.back().payload, "offline");

    // A newcomer learns the state from the retained status.
    Subscriber late(broker.port(), QStringLiteral("bench/+/+/status"));
    ASSERT_TRUE(late.connected());
    ASSERT_TRUE(late.waitFor([](const auto& m) { return !m.empty(); }));
    const auto seen = late.messages();
    EXPECT_EQ(seen.front().payload, "offline");
    EXPECT_TRUE(seen.front().retained);
}

TEST_P(Publishing, BrokerRestartQueuesDropsOldestAndReconnects) {
    const int qos = GetParam();
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    // A lasting session, so the broker keeps what arrives while this subscriber
    // is itself reconnecting after the restart.
    Subscriber sub(broker.port(), QStringLiteral("bench/line3/S2/reading"), QStringLiteral("km305-test-sub"));
    ASSERT_TRUE(sub.connected());

    auto options = optionsFor(broker.port(), QStringLiteral("S2"), qos);
    options.queueLimit = 20;
    MqttPublisher pub(options);
    ConnectionLog log;
    log.attach(pub);
    QString error;
    ASSERT_TRUE(pub.start(&error)) << error.toStdString();
    ASSERT_TRUE(pub.waitConnected(10s));
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i) {
        expected.push_back(reading(i).toStdString());
        pub.publish(reading(i));
    }
    ASSERT_TRUE(pub.waitIdle(10s));
    ASSERT_TRUE(sub.waitFor([](const auto& m) { return m.size() >= 10; }));

    broker.terminate();
    ASSERT_TRUE(log.waitDown(10s));
    EXPECT_FALSE(pub.stats().connected);
    // 30 readings into a queue of 20: the 10 oldest of them go.
    for (int i = 10; i < 40; ++i) {
        pub.publish(reading(i));
        if (i >= 20) expected.push_back(reading(i).toStdString());
    }
    auto stats = pub.stats();
    EXPECT_EQ(stats.queued, 20u);
    EXPECT_EQ(stats.dropped, 10u);

    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    const QString topic = QStringLiteral("bench/line3/S2/reading");
    const std::string last = expected.back();
    ASSERT_TRUE(sub.waitFor(
        [&](const auto& m) { return !m.empty() && m.back().payload.toStdString() == last; }, 20s));
    ASSERT_TRUE(pub.waitIdle(10s));
    stats = pub.close();
    EXPECT_EQ(stats.connects, 2u);
    EXPECT_EQ(stats.delivered, 30u);
    EXPECT_EQ(stats.dropped, 10u);
    EXPECT_EQ(stats.lost, 0u);
    // The broker restores its lasting session from disk and may hand that
    // subscriber readings it had already acknowledged (QoS 1 is at least once).
    // What went through our queue during the outage arrives exactly once.
    const auto got = payloads(sub.messages(), topic);
    std::vector<std::string> firsts;
    for (const std::string& p : got) {
        const auto n = std::count(got.begin(), got.end(), p);
        const bool beforeRestart =
            std::find(expected.begin(), expected.begin() + 10, p) != expected.begin() + 10;
        if (qos == 0 || !beforeRestart) {
            EXPECT_EQ(n, 1) << p;
        }
        if (std::find(firsts.begin(), firsts.end(), p) == firsts.end()) firsts.push_back(p);
    }
    EXPECT_EQ(firsts, expected);
}

TEST_P(Publishing, WaitsForABrokerThatIsNotThereYet) {
    const int qos = GetParam();
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    broker.kill(); // keeps the port; nothing listens there now
    MqttPublisher pub(optionsFor(broker.port(), QStringLiteral("S3"), qos));
    QString error;
    ASSERT_TRUE(pub.start(&error)) << error.toStdString();
    for (int i = 0; i < 5; ++i)
        pub.publish(reading(i));
    EXPECT_FALSE(pub.stats().connected);
    EXPECT_EQ(pub.stats().queued, 5u);

    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    Subscriber sub(broker.port(), QStringLiteral("bench/line3/S3/reading"));
    ASSERT_TRUE(sub.connected());
    // The subscriber may come after the first readings; the rest must follow it.
    for (int i = 5; i < 10; ++i)
        pub.publish(reading(i));
    ASSERT_TRUE(pub.waitConnected(15s));
    ASSERT_TRUE(pub.waitIdle(10s));
    const auto stats = pub.close();
    EXPECT_EQ(stats.delivered, 10u);
    EXPECT_EQ(stats.dropped, 0u);
}

TEST_P(Publishing, CloseWithTheBrokerGoneCountsWhatIsLeft) {
    const int qos = GetParam();
    const quint16 port = km::test::freeLoopbackPort(); // nobody listens
    ASSERT_NE(port, 0);
    MqttPublisher pub(optionsFor(port, QStringLiteral("S4"), qos));
    QString error;
    ASSERT_TRUE(pub.start(&error)) << error.toStdString();
    for (int i = 0; i < 7; ++i)
        pub.publish(reading(i));
    const auto stats = pub.close(100ms);
    EXPECT_EQ(stats.accepted, 7u);
    EXPECT_EQ(stats.delivered, 0u);
    EXPECT_EQ(stats.dropped, 7u);
    EXPECT_EQ(stats.queued, 0u);
    pub.publish(reading(8)); // after close: ignored, no crash
    EXPECT_EQ(pub.stats().accepted, 7u);
}

INSTANTIATE_TEST_SUITE_P(Qos, Publishing, ::testing::Values(0, 1));

TEST(MqttPublisherWill, ACrashedPublisherShowsOffline) {
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    Subscriber sub(broker.port(), QStringLiteral("bench/line3/S5/status"));
    ASSERT_TRUE(sub.connected());

    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QCoreApplication::applicationDirPath() + QStringLiteral("/publish_crash_helper"),
                 {QString::number(broker.port()), QStringLiteral("S5")});
    ASSERT_TRUE(helper.waitForStarted(5000));
    QByteArray out;
    const QDeadlineTimer deadline(15000);
    while (!out.contains("ready") && !deadline.hasExpired() && helper.state() == QProcess::Running) {
        helper.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        out += helper.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("ready")) << out.constData();
    ASSERT_TRUE(sub.waitFor([](const auto& m) { return !m.empty() && m.back().payload == "online"; }));

    helper.kill(); // no DISCONNECT packet: only the broker's last will can tell
    ASSERT_TRUE(helper.waitForFinished(5000));
    ASSERT_TRUE(sub.waitFor([](const auto& m) { return m.back().payload == "offline"; }));

    Subscriber late(broker.port(), QStringLiteral("bench/line3/S5/status"));
    ASSERT_TRUE(late.connected());
    ASSERT_TRUE(late.waitFor([](const auto& m) { return !m.empty(); }));
    EXPECT_EQ(late.messages().front().payload, "offline");
    EXPECT_TRUE(late.messages().front().retained);
}

TEST(MqttPublisherAuth, PasswordFromAFileReachesTheBroker) {
    // The broker's password file is written in clear and hashed in place by
    // mosquitto_passwd -U, so no password is ever on a command line.
    QTemporaryDir dir;
    const QString brokerPasswords = dir.filePath(QStringLiteral("broker-passwd"));
    const QString ourPassword = dir.filePath(QStringLiteral("password"));
    for (const auto& [path, text] : {std::pair{brokerPasswords, QByteArray("station7:c0rrect horse\n")},
                                     std::pair{ourPassword, QByteArray("c0rrect horse\n")}}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    QProcess hash;
    hash.start(QStringLiteral("mosquitto_passwd"), {QStringLiteral("-U"), brokerPasswords});
    ASSERT_TRUE(hash.waitForFinished(10000));
    ASSERT_EQ(hash.exitCode(), 0) << hash.readAllStandardError().constData();

    Broker broker(
        {QStringLiteral("allow_anonymous false"), QStringLiteral("password_file %1").arg(brokerPasswords)});
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();

    QProcessEnvironment env;
    env.insert(QStringLiteral("KM305_MQTT_USERNAME"), QStringLiteral("station7"));
    env.insert(QStringLiteral("KM305_MQTT_PASSWORD_FILE"), ourPassword);
    auto options = optionsFor(broker.port(), QStringLiteral("S6"), 1);
    QString error;
    ASSERT_TRUE(km::mqttCredentialsFromEnvironment(env, &options.credentials, &error)) << error.toStdString();
    {
        MqttPublisher pub(options);
        ASSERT_TRUE(pub.start(&error)) << error.toStdString();
        EXPECT_TRUE(pub.waitConnected(10s));
    }

    options.credentials.password = "wrong horse";
    MqttPublisher pub(options);
    ConnectionLog log;
    log.attach(pub);
    ASSERT_TRUE(pub.start(&error)) << error.toStdString();
    ASSERT_TRUE(log.waitDown(10s));
    EXPECT_FALSE(pub.stats().connected);
    std::lock_guard lock(log.m);
    const QString why = log.events.back().second;
    EXPECT_TRUE(why.contains(u"refused")) << why.toStdString();
    EXPECT_FALSE(why.contains(u"horse")) << why.toStdString();
}

TEST(MqttPublisherTls, ChecksTheBrokerCertificate) {
    // A CA and a broker certificate for 127.0.0.1 made for this test only.
    QTemporaryDir dir;
    auto openssl = [&](const QStringList& args) {
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(QStringLiteral("openssl"), args);
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    {
        QFile ext(dir.filePath(QStringLiteral("ext.cnf")));
        ASSERT_TRUE(ext.open(QIODevice::WriteOnly));
        ext.write("subjectAltName=IP:127.0.0.1\n");
    }
    ASSERT_TRUE(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
                         "ca.crt", "-days", "2", "-subj", "/CN=km305 test CA"}));
    ASSERT_TRUE(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out",
                         "server.csr", "-subj", "/CN=127.0.0.1"}));
    ASSERT_TRUE(openssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                         "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "ext.cnf"}));

    Broker broker({QStringLiteral("cafile %1").arg(dir.filePath("ca.crt")),
                   QStringLiteral("certfile %1").arg(dir.filePath("server.crt")),
                   QStringLiteral("keyfile %1").arg(dir.filePath("server.key"))});
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();

    km::MqttTarget target;
    QString error;
    ASSERT_TRUE(km::parseMqttUrl(QStringLiteral("mqtts://127.0.0.1:%1/bench/line3").arg(broker.port()),
                                 &target, &error));
    auto options = optionsFor(broker.port(), QStringLiteral("S7"), 1);
    options.target = target;
    options.caFile = dir.filePath(QStringLiteral("ca.crt"));
    {
        MqttPublisher pub(options);
        ASSERT_TRUE(pub.start(&error)) << error.toStdString();
        EXPECT_TRUE(pub.waitConnected(10s));
    }
    // The system's store does not know our CA: no connection, and it says so.
    options.caFile.clear();
    MqttPublisher pub(options);
    ConnectionLog log;
    log.attach(pub);
    ASSERT_TRUE(pub.start(&error)) << error.toStdString();
    ASSERT_TRUE(log.waitDown(10s));
    EXPECT_EQ(pub.stats().connects, 0u);
}
