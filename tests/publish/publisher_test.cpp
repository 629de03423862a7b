// SPDX-License-Identifier: GPL-3.0-or-later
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
#include <chrono>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <optional>
#include <set>
#include <string>

using namespace std::chrono_literals;
using km::MqttPublisher;
using km::MqttPublisherOptions;
using km::test::Broker;
using km::test::Message;
using km::test::Subscriber;

namespace {

// Every test publishes to loopback under the prefix bench/line3. The 1 to 2 s reconnect window
// keeps the tests that wait for a reconnect short; Ending overrides it where the wait must be
// long.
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

// Each reading is unique, so order, loss and duplicates can be checked by comparing strings. For
// example, i = 7 gives {"serial":"S1","main":"7","value":7}.
QByteArray reading(int i) {
    return QStringLiteral(R"({"serial":"S1","main":"%1","value":%1})").arg(i).toUtf8();
}

// As strings, so a failure prints readable text.
std::vector<std::string> payloads(const std::vector<Message>& msgs, const QString& topic) {
    // Keeps arrival order and drops other topics, so the status messages caught by a wildcard
    // subscription do not upset a comparison of readings.
    std::vector<std::string> out;
    for (const Message& m : msgs)
        if (m.topic == topic) out.push_back(m.payload.toStdString());
    return out;
}

// Connection changes reported by the publisher, waited on without sleeping.
struct ConnectionLog {
    // Guards both vectors. The callbacks lock it, so a test that reads events or refusals directly
    // must hold it too, as Refusals does.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<bool, QString>> events;
    std::vector<km::MqttRefusal> refusals;

    void attach(MqttPublisher& p) {
        // Each entry is appended under the lock and the waiters are notified after it is released,
        // so a waiter that wakes always finds the new entry.
        p.setOnConnectionChange([this](bool up, const QString& why) {
            {
                std::lock_guard lock(m);
                events.emplace_back(up, why);
            }
            cv.notify_all();
        });
        p.setOnRefused([this](const km::MqttRefusal& r) {
            {
                std::lock_guard lock(m);
                refusals.push_back(r);
            }
            cv.notify_all();
        });
    }
    // True only while the latest change is a drop. A drop followed by a reconnect no longer
    // satisfies it. Returns false when the time-out passes first.
    bool waitDown(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return !events.empty() && !events.back().first; });
    }
    // True once any refusal has been recorded, however many.
    bool waitRefused(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, timeout, [&] { return !refusals.empty(); });
    }
};

// A confirmed reading: acknowledged at QoS 1, written to the socket at QoS 0.
quint64 confirmed(int qos, const km::MqttPublisherStats& s) {
    // At QoS 0 the publisher gets no acknowledgement, so writing to the socket is the most it can
    // count as done.
    return qos == 1 ? s.acknowledged : s.sent;
}

} // namespace

// The scheme is case-insensitive, and the default port is 1883 for mqtt and 8883 for mqtts. IPv6
// brackets are stripped, the prefix is percent-decoded, and surrounding blanks are trimmed. The
// rejections cover empty or malformed levels, wildcards (even percent-encoded), a leading $, ports
// outside 1..65535, an empty host or port, other schemes, queries, fragments, and text that is not
// acceptable UTF-8.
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
        {"mqtt://127.0.0.1:/x", false, false, "", 0, ""}, // a port left out is no default
        {"mqtt://[::1]:/x", false, false, "", 0, ""},
        {"mqtt://h/a@b", true, false, "h", 1883, "a@b"}, // '@' is a topic character
        {" mqtt://h/a ", true, false, "h", 1883, "a"},
        {"mqtt://h/a\xc2\x85", false, false, "", 0, ""}, // U+0085, as typed
        {"mqtt://h/a%C2%85", false, false, "", 0, ""},
        {"mqtt://h/a%EF%BF%BE", false, false, "", 0, ""}, // U+FFFE
        {"mqtt://h/a\xef\xbf\xbe", false, false, "", 0, ""},
        {"mqtt://h/a%ED%A0%80", false, false, "", 0, ""}, // a surrogate
        {"mqtt://h/a%FF", false, false, "", 0, ""},       // not UTF-8
        {"mqtt://h/a%C2%A0%E2%82%AC", true, false, "h", 1883, "a\xc2\xa0\xe2\x82\xac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        km::MqttTarget t;
        QString error;
        // On failure only a non-empty error is required. The parsed fields are compared only when
        // parsing succeeds.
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

// User info is refused whether it carries a user and password or a password alone. The message
// must point to the environment variable and must never echo the secret.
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

// Each character that cannot stand in a topic level becomes one '_', and an empty serial becomes
// "_". For example, "a/b+c#d" gives "a_b_c_d", and a NUL plus "x\n" gives "_x_".
TEST(MqttUrl, TopicLevelFromOutsideText) {
    EXPECT_EQ(km::mqttTopicLevel(u"0001A2"), QStringLiteral("0001A2"));
    EXPECT_EQ(km::mqttTopicLevel(u"a/b+c#d"), QStringLiteral("a_b_c_d"));
    EXPECT_EQ(km::mqttTopicLevel(QString(QChar(0)) + QStringLiteral("x\n")), QStringLiteral("_x_"));
    EXPECT_EQ(km::mqttTopicLevel(u""), QStringLiteral("_"));
    EXPECT_EQ(km::mqttTopicLevel(QString(QChar(0xd800)) + u'x'), QStringLiteral("_x")); // a lone surrogate
}

// Every character a serial may bring: kept in a topic level exactly when libmosquitto, which
// checks each publish, takes it; the prefix of a URL is held to the same rule.
TEST(MqttUrl, TopicCharactersAsLibmosquittoJudgesThem) {
    // The library must be initialised before its validation call is used as the oracle.
    mosquitto_lib_init();
    // Code points on both sides of range edges, in the first plane and beyond it, so an off-by-one
    // in the allowed ranges shows up as a mismatch.
    const char32_t cases[] = {0x01,    0x1f,    0x20,    0x41,     0x7e,    0x7f,   0x80,    0x85,
                              0x9f,    0xa0,    0xe9,    0x2028,   0xd7ff,  0xe000, 0xfdcf,  0xfdd0,
                              0xfdef,  0xfdf0,  0xfeff,  0xfffd,   0xfffe,  0xffff, 0x10000, 0x1f600,
                              0x1fffe, 0x2ffff, 0xefffd, 0x10fffe, 0x10ffff};
    for (const char32_t c : cases) {
        SCOPED_TRACE(std::to_string(uint(c)));
        // One code point. Above 0xFFFF this becomes a surrogate pair in the QString.
        const QString ch = QString::fromUcs4(&c, 1);
        const QByteArray utf8 = ch.toUtf8();
        const bool oracle = mosquitto_validate_utf8(utf8.constData(), int(utf8.size())) == MOSQ_ERR_SUCCESS;
        EXPECT_EQ(km::mqttTopicCharAllowed(c), oracle);
        // The character sits between S and 1, so a rejected one shows as S_1. Even a two-unit
        // supplementary character must become a single '_', so replacement works per code point,
        // not per UTF-16 unit.
        const QString level = km::mqttTopicLevel(QStringLiteral("S") + ch + QStringLiteral("1"));
        EXPECT_EQ(level, oracle ? QStringLiteral("S") + ch + QStringLiteral("1") : QStringLiteral("S_1"));
        // Whatever the character, the topic built from the sanitised level must always pass the
        // library's own check.
        const QByteArray topic = QStringLiteral("p/%1/status").arg(level).toUtf8();
        EXPECT_EQ(mosquitto_validate_utf8(topic.constData(), int(topic.size())), MOSQ_ERR_SUCCESS);
        km::MqttTarget t;
        QString error;
        // The URL prefix carries the same character percent-encoded. Parsing must accept it
        // exactly when the oracle does.
        const QString url = QStringLiteral("mqtt://h/p") + QString::fromLatin1(utf8.toPercentEncoding());
        EXPECT_EQ(km::parseMqttUrl(url, &t, &error), oracle) << error.toStdString();
    }
}

// Only the first line of the password file is used, without its CR LF. A password without a user
// name is refused. So is giving both a password and a password file, and so is a missing file.
TEST(MqttCredentials, FromEnvironmentOrFile) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("pw"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("s3cr\xc3\xa9t\r\nsecond line\n");
    }
    // Builds an isolated environment per case, so the test process's own variables cannot leak
    // into the result.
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
    // Serves as the trace label, since a case has no name of its own.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        km::MqttCredentials cred;
        QString error;
        ASSERT_EQ(km::mqttCredentialsFromEnvironment(c.env, &cred, &error), c.ok) << error.toStdString();
        if (!c.ok) {
            EXPECT_FALSE(error.isEmpty());
            // Even on failure, the password value must not appear in the error text.
            EXPECT_FALSE(error.contains(u"pw1"));
            continue;
        }
        EXPECT_EQ(cred.username, c.user);
        EXPECT_EQ(cred.password, c.password);
        // A null password means none was given. An empty but non-null one means an empty password
        // was set explicitly, as in the fourth case.
        EXPECT_EQ(!cred.password.isNull(), c.hasPassword);
    }
}

// Instantiated below with QoS 0 and QoS 1.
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
        // The meter name S1/x+# is sanitised to S1_x__ in every topic. The block scope ends the
        // publisher before its final status is checked.
        MqttPublisher pub(optionsFor(broker.port(), QStringLiteral("S1/x+#"), qos));
        EXPECT_EQ(pub.readingTopic(), QStringLiteral("bench/line3/S1_x__/reading"));
        QString error;
        ASSERT_TRUE(pub.start(&error)) << error.toStdString();
        // Readings published before the connection is up wait in the queue.
        for (int i = 0; i < n; ++i) {
            sent.push_back(reading(i).toStdString());
            // Nothing waits for the connection first, so these readings exercise the queue that
            // fills before connecting.
            pub.publish(reading(i));
        }
        ASSERT_TRUE(pub.waitIdle(15s));
        ASSERT_TRUE(
            sub.waitFor([&](const auto& m) { return payloads(m, pub.readingTopic()).size() >= size_t(n); }));
        const auto stats = pub.close();
        EXPECT_EQ(stats.accepted, quint64(n));
        EXPECT_EQ(qos == 1 ? stats.acknowledged : stats.sent, quint64(n));
        EXPECT_EQ(stats.dropped, 0u);
        // One connection for the whole run: queued readings did not cause a reconnect.
        EXPECT_EQ(stats.connects, 1u);
    }
    const QString status = QStringLiteral("bench/line3/S1_x__/status");
    // Two status messages, online and offline, must have arrived once the publisher is gone.
    ASSERT_TRUE(sub.waitFor([&](const auto& m) { return payloads(m, status).size() >= 2; }));
    const auto all = sub.messages();
    EXPECT_EQ(payloads(all, QStringLiteral("bench/line3/S1_x__/reading")), sent);
    // The subscriber was there before the publisher, so everything reaches it live. A retained
    // flag would mean a replay.
    for (const Message& m : all)
        EXPECT_FALSE(m.retained) << m.topic.toStdString(); // live, not replayed
    // "online" before the first reading, "offline" after the last one.
    ASSERT_FALSE(all.empty());
    // The status brackets the readings: online comes before the first reading and offline after
    // the last.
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

// Queue limit 20. Readings 0 to 9 go out before the outage. Readings 10 to 39 are published while
// it is down; the oldest ten (10 to 19) are dropped and 20 to 39 are kept. So there are 30
// confirmed, 10 dropped and 2 connects.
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
    // Publishing starts only after the drop is reported, so all 30 readings meet a disconnected
    // publisher.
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
    // The last expected reading arriving marks that the publisher's queue reached the restarted
    // broker.
    ASSERT_TRUE(sub.waitFor(
        [&](const auto& m) { return !m.empty() && m.back().payload.toStdString() == last; }, 20s));
    ASSERT_TRUE(pub.waitIdle(10s));
    stats = pub.close();
    EXPECT_EQ(stats.connects, 2u);
    EXPECT_EQ(qos == 1 ? stats.acknowledged : stats.sent, 30u);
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

// Starting and killing the broker reserves a port with nothing listening. The first five readings
// must wait queued and unconnected until the broker is started on that port again.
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
    EXPECT_EQ(qos == 1 ? stats.acknowledged : stats.sent, 10u);
    EXPECT_EQ(stats.dropped, 0u);
}

TEST_P(Publishing, CloseWithTheBrokerGoneCountsWhatIsLeft) {
    const int qos = GetParam();
    // A free port with no listener, so the publisher never connects.
    const quint16 port = km::test::freeLoopbackPort(); // nobody listens
    ASSERT_NE(port, 0);
    MqttPublisher pub(optionsFor(port, QStringLiteral("S4"), qos));
    QString error;
    ASSERT_TRUE(pub.start(&error)) << error.toStdString();
    for (int i = 0; i < 7; ++i)
        pub.publish(reading(i));
    // A 100 ms drain against no broker leaves all seven readings counted as dropped, and the queue
    // empty.
    const auto stats = pub.close(100ms);
    EXPECT_EQ(stats.accepted, 7u);
    EXPECT_EQ(stats.sent + stats.acknowledged, 0u);
    EXPECT_EQ(stats.dropped, 7u);
    EXPECT_EQ(stats.queued, 0u);
    // After close, publish is ignored: accepted stays at 7.
    pub.publish(reading(8)); // after close: ignored, no crash
    EXPECT_EQ(pub.stats().accepted, 7u);
}

INSTANTIATE_TEST_SUITE_P(Qos, Publishing, ::testing::Values(0, 1));

// A separate process is killed, so the offline status can come only from the last will the broker
// holds.
TEST(MqttPublisherWill, ACrashedPublisherShowsOffline) {
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    Subscriber sub(broker.port(), QStringLiteral("bench/line3/S5/status"));
    ASSERT_TRUE(sub.connected());

    // The helper's stderr goes to the test output. Its stdout is read here to wait for "ready".
    QProcess helper;
    helper.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    helper.start(QCoreApplication::applicationDirPath() + QStringLiteral("/publish_crash_helper"),
                 {QString::number(broker.port()), QStringLiteral("S5")});
    ASSERT_TRUE(helper.waitForStarted(5000));
    QByteArray out;
    const QDeadlineTimer deadline(15000);
    while (!out.contains("ready") && !deadline.hasExpired() && helper.state() == QProcess::Running) {
        // At least 1 ms, so the wait is never passed 0 or a negative value; -1 means no time-out
        // for waitForReadyRead.
        helper.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        out += helper.readAllStandardOutput();
    }
    ASSERT_TRUE(out.contains("ready")) << out.constData();
    ASSERT_TRUE(sub.waitFor([](const auto& m) { return !m.empty() && m.back().payload == "online"; }));

    // On Unix this kills at once. The connection drops without DISCONNECT, and the broker
    // publishes the will.
    helper.kill(); // no DISCONNECT packet: only the broker's last will can tell
    ASSERT_TRUE(helper.waitForFinished(5000));
    // The list is not empty here, since online was already seen, so back() is defined.
    ASSERT_TRUE(sub.waitFor([](const auto& m) { return m.back().payload == "offline"; }));

    // The will is retained, so a newcomer sees offline first.
    Subscriber late(broker.port(), QStringLiteral("bench/line3/S5/status"));
    ASSERT_TRUE(late.connected());
    ASSERT_TRUE(late.waitFor([](const auto& m) { return !m.empty(); }));
    EXPECT_EQ(late.messages().front().payload, "offline");
    EXPECT_TRUE(late.messages().front().retained);
}

// Readings in flight (handed over, not yet acknowledged) when the connection breaks: the relay
// keeps them from the broker, then cuts every connection. At QoS 1 they go out again first on
// the next connection, so the subscriber sees every reading once and in order; at QoS 0 they
// are gone, yet count as sent (written to the socket is all QoS 0 can know).
struct InFlightCase {
    // Also names the test instance, through the lambda at instantiation.
    const char* name;
    int qos;
};

class InFlight : public ::testing::TestWithParam<InFlightCase> {};

// The publisher goes through a relay; the subscriber connects to the broker directly, so cutting
// the relay leaves it connected. At QoS 1 the expected readings are 0 to 14. At QoS 0 readings 5
// to 9 are missing, yet all 15 count as confirmed.
TEST_P(InFlight, ReadingsInFlightWhenTheConnectionBreaks) {
    const int qos = GetParam().qos;
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    km::test::Relay relay(broker.port());
    ASSERT_NE(relay.port(), 0);
    const QString topic = QStringLiteral("bench/line3/S8/reading");
    Subscriber sub(broker.port(), topic);
    ASSERT_TRUE(sub.connected());

    MqttPublisher pub(optionsFor(relay.port(), QStringLiteral("S8"), qos));
    ConnectionLog log;
    log.attach(pub);
    QString error;
    ASSERT_TRUE(pub.start(&error)) << error.toStdString();
    ASSERT_TRUE(pub.waitConnected(10s));
    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i) {
        pub.publish(reading(i));
        expected.push_back(reading(i).toStdString());
    }
    ASSERT_TRUE(sub.waitFor([](const auto& m) { return m.size() >= 5; }));

    // From here the relay holds publishes back from the broker, so readings 5 to 9 are in flight.
    relay.hold();
    for (int i = 5; i < 10; ++i) {
        pub.publish(reading(i));
        if (qos == 1) expected.push_back(reading(i).toStdString());
    }
    // Waits until all five are held, so every one is in flight before the cut.
    ASSERT_TRUE(relay.waitHeldPublishes(5));
    relay.cut();
    ASSERT_TRUE(log.waitDown(10s));
    // Published after the drop, so they queue and go out on the second connection, behind any
    // resends at QoS 1.
    for (int i = 10; i < 15; ++i) {
        pub.publish(reading(i));
        expected.push_back(reading(i).toStdString());
    }
    ASSERT_TRUE(sub.waitFor([&](const auto& m) { return m.size() >= expected.size(); }, 20s));
    ASSERT_TRUE(pub.waitIdle(10s));
    const auto stats = pub.close();
    EXPECT_EQ(payloads(sub.messages(), topic), expected);
    EXPECT_EQ(confirmed(qos, stats), 15u);
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(stats.lost, 0u);
    // The cut causes exactly one reconnect.
    EXPECT_EQ(stats.connects, 2u);
}

INSTANTIATE_TEST_SUITE_P(Qos, InFlight,
                         ::testing::Values(InFlightCase{"Qos1OrderKept", 1},
                                           InFlightCase{"Qos0SentIsNotDelivered", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The end of a run: close() connects at once to a broker that came back during the back-off and
// drains the queue; what the broker does not take within the drain counts as dropped, and
// close() returns within about drain + 2 s whatever the broker does.
enum class EndWith { BrokerBackDuringBackoff, BrokerStillAway, BrokerFrozen, BrokerFrozenCutShort };

struct EndingCase {
    const char* name;
    int qos;
    EndWith what;
};

class Ending : public ::testing::TestWithParam<EndingCase> {};

// close() gets a 2 s drain, or 60 s in the cut-short case. Either way it must end within the drain
// plus 2 s, with 4 s of slack. In the away cases the broker is killed first, so readings queue
// unconnected. In the frozen cases it is frozen after connecting, so it takes no packets.
TEST_P(Ending, CloseDrainsWhatTheBrokerTakesWithinABound) {
    const EndingCase c = GetParam();
    constexpr auto kDrain = 2s;
    constexpr int n = 10;
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    const bool away = c.what == EndWith::BrokerBackDuringBackoff || c.what == EndWith::BrokerStillAway;
    if (away) broker.kill(); // keeps the port; nothing listens there now
    auto options = optionsFor(broker.port(), QStringLiteral("S9"), c.qos);
    // Without the end's own attempt, a broker that is back would not be tried for a minute.
    options.reconnectMinSeconds = options.reconnectMaxSeconds = 60;
    MqttPublisher pub(options);
    ConnectionLog log;
    log.attach(pub);
    QString error;
    ASSERT_TRUE(pub.start(&error)) << error.toStdString();
    std::unique_ptr<Subscriber> status;
    if (away) {
        ASSERT_TRUE(log.waitDown(10s)); // the first attempt failed: waiting out the back-off now
    } else {
        ASSERT_TRUE(pub.waitConnected(10s));
        // Subscribed before the freeze, so it can still see offline after the thaw.
        status = std::make_unique<Subscriber>(broker.port(), pub.statusTopic());
        ASSERT_TRUE(status->connected());
        broker.freeze();
    }
    std::vector<std::string> expected;
    for (int i = 0; i < n; ++i) {
        pub.publish(reading(i));
        expected.push_back(reading(i).toStdString());
    }
    std::unique_ptr<Subscriber> sub;
    if (c.what == EndWith::BrokerBackDuringBackoff) {
        ASSERT_TRUE(broker.start()) << broker.output().toStdString();
        sub = std::make_unique<Subscriber>(broker.port(), pub.readingTopic());
        ASSERT_TRUE(sub->connected());
    }
    // The 60 s drain passed to close must still end within the same bound, so cutShort is what
    // limits it.
    if (c.what == EndWith::BrokerFrozenCutShort) pub.cutShort();
    const auto t0 = std::chrono::steady_clock::now();
    const auto stats = pub.close(c.what == EndWith::BrokerFrozenCutShort ? 60s : kDrain);
    const auto took = std::chrono::steady_clock::now() - t0;
    // A bound, with room for a loaded machine.
    EXPECT_LT(took, kDrain + 2s + 4s);
    EXPECT_EQ(stats.accepted, quint64(n));
    switch (c.what) {
    case EndWith::BrokerBackDuringBackoff:
        // The broker came back during the back-off, so close connected and delivered all ten in
        // order.
        EXPECT_EQ(confirmed(c.qos, stats), quint64(n));
        EXPECT_EQ(stats.dropped, 0u);
        ASSERT_TRUE(sub->waitFor([&](const auto& m) { return m.size() >= size_t(n); }));
        EXPECT_EQ(payloads(sub->messages(), pub.readingTopic()), expected);
        break;
    case EndWith::BrokerStillAway:
        EXPECT_EQ(confirmed(c.qos, stats), 0u);
        EXPECT_EQ(stats.dropped, quint64(n));
        break;
    case EndWith::BrokerFrozen:
    case EndWith::BrokerFrozenCutShort:
        // QoS 1: none acknowledged, so none is counted; QoS 0: written to the socket, all it knows.
        EXPECT_EQ(confirmed(c.qos, stats), c.qos == 1 ? 0u : quint64(n));
        EXPECT_EQ(stats.dropped, c.qos == 1 ? quint64(n) : 0u);
        // The thaw lets the broker process what it held, so the offline status becomes visible.
        broker.thaw();
        // "offline" all the same: said before the socket closed, or the broker's last will.
        ASSERT_TRUE(
            status->waitFor([](const auto& m) { return !m.empty() && m.back().payload == "offline"; }));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Broker, Ending,
    ::testing::Values(EndingCase{"BackDuringBackoffQos1", 1, EndWith::BrokerBackDuringBackoff},
                      EndingCase{"BackDuringBackoffQos0", 0, EndWith::BrokerBackDuringBackoff},
                      EndingCase{"StillAwayQos1", 1, EndWith::BrokerStillAway},
                      EndingCase{"FrozenQos1", 1, EndWith::BrokerFrozen},
                      EndingCase{"FrozenQos0", 0, EndWith::BrokerFrozen},
                      EndingCase{"FrozenCutShortQos1", 1, EndWith::BrokerFrozenCutShort}),
    [](const auto& info) { return std::string(info.param.name); });

// Brokers that will never take us as we are configured, and two that will: a refusal is told
// once, in words, and not retried; a broker that is only away is retried.
enum class BrokerSide { Passwords, Tls, Plain, Away };

// Describes one broker and client setup. A kind of None with broker Away means the publisher
// retries rather than refuses, and says is then matched against the reported drop reason.
struct RefusalCase {
    const char* name;
    BrokerSide broker;
    const char* cert; // Tls: the broker's certificate
    bool tls;         // we ask for mqtts://
    const char* ca;   // our trust: a file of the test PKI, or "" for the system's store
    const char* user; // nullptr: none
    const char* password;
    km::MqttRefusal::Kind kind; // None: it connects, or (Away) retries
    const char* says;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// There are three outcomes. A connecting case must get its single reading acknowledged. Away must
// report a drop with no refusal and drop that reading on close(0s). Any other case must raise
// exactly one refusal, of the expected kind and wording, without the password, and with no
// connection.
TEST_P(Refusals, ARefusalIsToldOnceAndNotRetried) {
    const RefusalCase& c = GetParam();
    using Kind = km::MqttRefusal::Kind;
    QTemporaryDir dir;
    std::optional<km::test::TestPki> pki;
    QStringList config;
    if (c.broker == BrokerSide::Passwords) {
        // A broker that requires user station7 with its password.
        config = km::test::passwordConfig(dir, QStringLiteral("station7"), "c0rrect horse");
        ASSERT_FALSE(config.isEmpty());
    }
    // A PKI is made whenever either side uses TLS. TlsToAPlainPort needs a CA file for the client
    // even though the broker is plain.
    if (c.tls || c.broker == BrokerSide::Tls) {
        pki.emplace();
        ASSERT_TRUE(pki->ok()) << pki->error().toStdString();
        if (c.broker == BrokerSide::Tls) config = pki->listener(QString::fromLatin1(c.cert));
    }
    Broker broker(config);
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    if (c.broker == BrokerSide::Away) broker.kill();

    auto options = optionsFor(broker.port(), QStringLiteral("S6"), 1);
    QString error;
    // The target is re-parsed from a URL, so the scheme alone decides whether TLS is used against
    // the broker's actual port.
    ASSERT_TRUE(km::parseMqttUrl(QStringLiteral("%1://127.0.0.1:%2/bench/line3")
                                     .arg(c.tls ? QStringLiteral("mqtts") : QStringLiteral("mqtt"))
                                     .arg(broker.port()),
                                 &options.target, &error))
        << error.toStdString();
    // An empty ca leaves caFile unset, so the system's trust store is used.
    if (*c.ca) options.caFile = pki->file(QString::fromLatin1(c.ca));
    if (c.user) {
        options.credentials.username = QString::fromLatin1(c.user);
        options.credentials.password = c.password;
    }
    MqttPublisher pub(options);
    ConnectionLog log;
    log.attach(pub);
    ASSERT_TRUE(pub.start(&error)) << error.toStdString();
    pub.publish(reading(1));
    if (c.kind == Kind::None && c.broker != BrokerSide::Away) {
        EXPECT_TRUE(pub.waitConnected(10s));
        EXPECT_TRUE(pub.waitIdle(10s));
        EXPECT_EQ(pub.close().acknowledged, 1u);
        return;
    }
    if (c.kind == Kind::None) {
        ASSERT_TRUE(log.waitDown(10s));
        // The vectors are read directly, so the log's lock must be held.
        std::lock_guard lock(log.m);
        EXPECT_TRUE(log.events.back().second.contains(QString::fromLatin1(c.says)))
            << log.events.back().second.toStdString();
        EXPECT_TRUE(log.refusals.empty());
        // With no broker, close(0s) drops the one queued reading.
        EXPECT_EQ(pub.close(0s).dropped, 1u);
        return;
    }
    ASSERT_TRUE(log.waitRefused(10s));
    const km::MqttRefusal r = pub.refusal();
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_TRUE(r.text.contains(QString::fromLatin1(c.says))) << r.text.toStdString();
    EXPECT_FALSE(r.text.contains(u"horse")) << r.text.toStdString();
    // close() runs before the refusals are counted, so a retry during the close would also show up
    // as a second refusal or a connect.
    const auto stats = pub.close();
    EXPECT_EQ(stats.connects, 0u);
    EXPECT_EQ(stats.dropped, 1u);
    std::lock_guard lock(log.m);
    EXPECT_EQ(log.refusals.size(), 1u);
}

using Kind = km::MqttRefusal::Kind;
// Two cases connect (RightPassword and TrustedCa), one is only away and retried (BrokerAway), and
// each of the others is refused with its own kind and wording.
INSTANTIATE_TEST_SUITE_P(
    Broker, Refusals,
    ::testing::Values(
        RefusalCase{"RightPassword", BrokerSide::Passwords, "", false, "", "station7", "c0rrect horse",
                    Kind::None, ""},
        RefusalCase{"WrongPassword", BrokerSide::Passwords, "", false, "", "station7", "wrong horse",
                    Kind::Credentials, "the broker refused the user name or password"},
        RefusalCase{"NoUserName", BrokerSide::Passwords, "", false, "", nullptr, nullptr, Kind::Credentials,
                    "not authorised"},
        RefusalCase{"TrustedCa", BrokerSide::Tls, "good", true, "ca.crt", nullptr, nullptr, Kind::None, ""},
        RefusalCase{"UnknownCa", BrokerSide::Tls, "good", true, "", nullptr, nullptr, Kind::Untrusted,
                    "the broker's certificate is not signed by a trusted CA"},
        RefusalCase{"AnotherCa", BrokerSide::Tls, "good", true, "other-ca.crt", nullptr, nullptr,
                    Kind::Untrusted, "the broker's certificate is not signed by a CA in"},
        RefusalCase{"Expired", BrokerSide::Tls, "expired", true, "ca.crt", nullptr, nullptr,
                    Kind::Certificate, "the broker's certificate expired on 2020-01-02 00:00 UTC"},
        RefusalCase{"WrongHost", BrokerSide::Tls, "wronghost", true, "ca.crt", nullptr, nullptr,
                    Kind::Certificate, "the broker's certificate is for broker.example, not 127.0.0.1"},
        RefusalCase{"TlsToAPlainPort", BrokerSide::Plain, "", true, "ca.crt", nullptr, nullptr, Kind::NoTls,
                    "no TLS on port"},
        RefusalCase{"BrokerAway", BrokerSide::Away, "", false, "", nullptr, nullptr, Kind::None,
                    "cannot reach the broker"}),
    [](const auto& info) { return std::string(info.param.name); });
