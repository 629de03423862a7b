// SPDX-License-Identifier: GPL-3.0-or-later
// km305 log --publish against a real broker: Debian's mosquitto on a loopback port, with a
// subscriber of the client library as the oracle for what the broker got.
#include "km305process.h"
#include "mqtt.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>

using namespace km::test;

namespace {

QList<QByteArray> nonEmptyLines(const QByteArray& text) {
    QList<QByteArray> out;
    for (const QByteArray& l : text.split('\n'))
        if (!l.isEmpty()) out << l;
    return out;
}

// The environment without credentials this machine's may hold.
QProcessEnvironment cleanEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"KM305_MQTT_USERNAME", "KM305_MQTT_PASSWORD", "KM305_MQTT_PASSWORD_FILE"})
        env.remove(QString::fromLatin1(v));
    return env;
}

// km305 log to its end.
Outcome runLogger(const QStringList& args) {
    return runKm305(args, cleanEnvironment());
}

// km305 log running while the test acts on the broker, waiting on what it prints.
class LoggerRun {
public:
    explicit LoggerRun(const QStringList& args, const QProcessEnvironment& env = cleanEnvironment()) {
        p_.setProcessEnvironment(env);
        p_.start(km305Program(), args);
        p_.waitForStarted();
    }
    ~LoggerRun() {
        if (p_.state() != QProcess::NotRunning) {
            p_.kill();
            p_.waitForFinished();
        }
    }
    bool waitOutLines(int n, std::chrono::milliseconds timeout = 60s) {
        return waitFor(
            QProcess::StandardOutput, [&] { return nonEmptyLines(out).size() >= n; }, timeout);
    }
    bool waitErr(const QByteArray& text, std::chrono::milliseconds timeout = 60s) {
        return waitFor(
            QProcess::StandardError, [&] { return err.contains(text); }, timeout);
    }
    void signal(int sig) { ::kill(pid_t(p_.processId()), sig); }
    // To its end; false when it has not ended within the time.
    bool finish(std::chrono::milliseconds timeout = 60s) {
        const bool ended = p_.state() == QProcess::NotRunning || p_.waitForFinished(int(timeout.count()));
        out += p_.readAllStandardOutput();
        err += p_.readAllStandardError();
        return ended && p_.exitStatus() == QProcess::NormalExit;
    }
    int exitCode() const { return p_.exitCode(); }

    QByteArray out, err;

private:
    bool waitFor(QProcess::ProcessChannel channel, const std::function<bool()>& done,
                 std::chrono::milliseconds timeout) {
        p_.setReadChannel(channel);
        const QDeadlineTimer deadline(timeout.count());
        for (;;) {
            out += p_.readAllStandardOutput();
            err += p_.readAllStandardError();
            if (done()) return true;
            if (p_.state() != QProcess::Running || deadline.hasExpired()) return false;
            p_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        }
    }
    QProcess p_;
};

// Each meter's printed JSON lines, by serial, in the order printed.
std::map<QString, QList<QByteArray>> bySerial(const QByteArray& out) {
    std::map<QString, QList<QByteArray>> lines;
    for (const QByteArray& line : nonEmptyLines(out))
        lines[QJsonDocument::fromJson(line).object().value(QStringLiteral("serial")).toString()] << line;
    return lines;
}

// What a subscriber got on one meter's reading topic, in order.
QList<QByteArray> received(const std::vector<Message>& messages, const QString& serial) {
    const QString topic = QStringLiteral("station/%1/reading").arg(serial);
    QList<QByteArray> got;
    for (const Message& m : messages)
        if (m.topic == topic) got << m.payload;
    return got;
}

} // namespace

struct Fleet {
    const char* name;
    const char* simulate;
    bool all;
    int meters;
    int qos;
    const char* endLine; // each meter's, at the end
};

class CliPublish : public ::testing::TestWithParam<Fleet> {};

// Every reading printed reaches the broker once, byte for byte, under its meter's serial,
// and each meter's status is left "offline" (retained) when the run ends.
TEST_P(CliPublish, EveryReadingArrivesOnceAsPrinted) {
    const Fleet fleet = GetParam();
    constexpr int kCount = 5;
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    Subscriber sub(broker.port(), QStringLiteral("station/#"));
    ASSERT_TRUE(sub.connected());

    QStringList args{
        QStringLiteral("log"),           QStringLiteral("--simulate=%1").arg(QLatin1String(fleet.simulate)),
        QStringLiteral("--count"),       QString::number(kCount),
        QStringLiteral("--format"),      QStringLiteral("jsonl"),
        QStringLiteral("--publish"),     QStringLiteral("mqtt://127.0.0.1:%1/station").arg(broker.port()),
        QStringLiteral("--publish-qos"), QString::number(fleet.qos)};
    if (fleet.all) args << QStringLiteral("--all");
    const Outcome r = runLogger(args);
    const QByteArray& err = r.err;
    ASSERT_EQ(r.exitCode, 0) << err.toStdString();
    const QList<QByteArray> printed = nonEmptyLines(r.out);
    ASSERT_EQ(printed.size(), kCount * fleet.meters);
    EXPECT_EQ(err.count(fleet.endLine), fleet.meters) << err.toStdString();

    // Each meter's lines, in the order printed.
    std::map<QString, QList<QByteArray>> printedBySerial;
    for (const QByteArray& line : printed)
        printedBySerial[QJsonDocument::fromJson(line).object().value(QStringLiteral("serial")).toString()]
            << line;
    ASSERT_EQ(printedBySerial.size(), size_t(fleet.meters));
    for (const auto& [serial, lines] : printedBySerial) {
        SCOPED_TRACE(serial.toStdString());
        ASSERT_FALSE(serial.isEmpty());
        const QString readingTopic = QStringLiteral("station/%1/reading").arg(serial);
        const QString statusTopic = QStringLiteral("station/%1/status").arg(serial);
        ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& all) {
            int readings = 0;
            bool offline = false;
            for (const Message& m : all) {
                readings += m.topic == readingTopic;
                offline |= m.topic == statusTopic && m.payload == "offline";
            }
            return readings >= kCount && offline;
        }));
        std::vector<QByteArray> got;
        for (const Message& m : sub.on(readingTopic))
            got.push_back(m.payload);
        ASSERT_EQ(got.size(), size_t(kCount));
        for (int i = 0; i < kCount; ++i)
            EXPECT_EQ(got[size_t(i)], lines[i]) << i;

        // The retained status as a newcomer sees it.
        Subscriber late(broker.port(), statusTopic);
        ASSERT_TRUE(late.connected());
        ASSERT_TRUE(late.waitFor([](const std::vector<Message>& all) { return !all.empty(); }));
        const Message status = late.messages().front();
        EXPECT_TRUE(status.retained);
        EXPECT_EQ(status.payload, "offline");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Meters, CliPublish,
    ::testing::Values(Fleet{"OneMeter", "cp2110", false, 1, 1,
                            "--publish: 5 readings acknowledged by the broker, 0 dropped\n"},
                      Fleet{"ThreeMetersOfBothKinds", "cp2110*2,ch9329", true, 3, 1,
                            "--publish: 5 readings acknowledged by the broker, 0 dropped\n"},
                      // QoS 0 says what it knows: written to the socket, no more.
                      Fleet{"OneMeterQos0", "cp2110", false, 1, 0,
                            "--publish: 5 readings sent (QoS 0: written to the broker's "
                            "socket, not confirmed), 0 dropped, 0 lost\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A meter pulled out mid-run lets go of the broker at once: its status reads "offline" while
// the other meter still publishes, not only when the run ends.
TEST(CliPublishFleet, APulledMeterGoesOfflineWhileTheOtherPublishes) {
    constexpr int kCount = 6;
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    Subscriber sub(broker.port(), QStringLiteral("station/#"));
    ASSERT_TRUE(sub.connected());

    const Outcome r =
        runLogger({QStringLiteral("log"), QStringLiteral("--simulate=cp2110:unplug=2,cp2110"),
                   QStringLiteral("--all"), QStringLiteral("--count"), QString::number(kCount),
                   QStringLiteral("--format"), QStringLiteral("jsonl"), QStringLiteral("--publish"),
                   QStringLiteral("mqtt://127.0.0.1:%1/station").arg(broker.port())});
    const QByteArray& err = r.err;
    EXPECT_EQ(r.exitCode, 1) << err.toStdString();
    EXPECT_TRUE(err.contains("the bridge was removed")) << err.toStdString();

    std::map<QString, int> printedBySerial;
    for (const QByteArray& line : nonEmptyLines(r.out))
        ++printedBySerial[QJsonDocument::fromJson(line).object().value(QStringLiteral("serial")).toString()];
    QString stayed;
    for (const auto& [serial, n] : printedBySerial)
        if (n == kCount) stayed = serial;
    ASSERT_FALSE(stayed.isEmpty()) << "one meter logs to its count";
    const QString stayedReadings = QStringLiteral("station/%1/reading").arg(stayed);

    // Both meters' statuses went offline; the pulled one's before the other's last reading.
    ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& all) {
        int offline = 0, readings = 0;
        for (const Message& m : all) {
            offline += m.topic.endsWith(QLatin1String("/status")) && m.payload == "offline";
            readings += m.topic == stayedReadings;
        }
        return offline >= 2 && readings >= kCount;
    }));
    const std::vector<Message> all = sub.messages();
    qsizetype pulledOffline = -1, lastOfTheOther = -1;
    for (qsizetype i = 0; i < qsizetype(all.size()); ++i) {
        const Message& m = all[size_t(i)];
        if (m.topic == stayedReadings) lastOfTheOther = i;
        if (pulledOffline < 0 && m.topic.endsWith(QLatin1String("/status")) && m.payload == "offline" &&
            m.topic != QStringLiteral("station/%1/status").arg(stayed))
            pulledOffline = i;
    }
    ASSERT_GE(pulledOffline, 0);
    EXPECT_LT(pulledOffline, lastOfTheOther);
}

// The broker away, broken or frozen while a run logs, and at its end.
enum class Happens {
    OutageMidRun,              // the connection breaks with readings in flight
    BrokerBackAfterTheEnd,     // away all run long, back only once the run has ended
    FrozenBrokerThenTerm,      // SIGSTOPped broker, then SIGTERM
    FrozenBrokerThenTermTwice, // the same, and a second SIGTERM while the publishers wait
};

struct EndRow {
    const char* name;
    int meters;
    int count; // 0: until a signal
    Happens what;
};

class CliPublishEnd : public ::testing::TestWithParam<EndRow> {};

TEST_P(CliPublishEnd, EveryMetersReadingsInOrderAndABoundedEnd) {
    const EndRow row = GetParam();
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    Relay relay(broker.port());
    ASSERT_NE(relay.port(), 0);
    // A lasting session: the broker keeps what comes for it across its restart.
    Subscriber sub(broker.port(), QStringLiteral("station/#"), QStringLiteral("km305-clipublish"));
    ASSERT_TRUE(sub.connected());
    QTemporaryDir dir;
    const quint16 port = row.what == Happens::OutageMidRun ? relay.port() : broker.port();
    QStringList args{QStringLiteral("log"),
                     QStringLiteral("--simulate=cp2110*%1").arg(row.meters),
                     QStringLiteral("--all"),
                     QStringLiteral("--format"),
                     QStringLiteral("jsonl"),
                     QStringLiteral("--publish"),
                     QStringLiteral("mqtt://127.0.0.1:%1/station").arg(port),
                     QStringLiteral("--publish-qos"),
                     QStringLiteral("1"),
                     QStringLiteral("--output"),
                     dir.filePath(QStringLiteral("run-{serial}.csv"))};
    if (row.count) args << QStringLiteral("--count") << QString::number(row.count);
    if (row.what == Happens::FrozenBrokerThenTermTwice)
        args << QStringLiteral("--publish-drain") << QStringLiteral("60");
    if (row.what == Happens::BrokerBackAfterTheEnd) broker.terminate();

    LoggerRun run(args);
    std::chrono::steady_clock::duration stopping{};
    switch (row.what) {
    case Happens::OutageMidRun:
        ASSERT_TRUE(run.waitOutLines(2 * row.meters)) << run.err.toStdString();
        relay.hold();
        ASSERT_TRUE(relay.waitHeldPublishes(row.meters));
        relay.cut();
        break;
    case Happens::BrokerBackAfterTheEnd:
        ASSERT_TRUE(run.waitErr("handing the broker")) << run.err.toStdString();
        ASSERT_TRUE(broker.start()) << broker.output().toStdString();
        break;
    case Happens::FrozenBrokerThenTerm:
    case Happens::FrozenBrokerThenTermTwice: {
        ASSERT_TRUE(run.waitOutLines(2 * row.meters)) << run.err.toStdString();
        broker.freeze();
        ASSERT_TRUE(run.waitOutLines(3 * row.meters)) << run.err.toStdString();
        const auto t0 = std::chrono::steady_clock::now();
        run.signal(SIGTERM);
        if (row.what == Happens::FrozenBrokerThenTermTwice) {
            ASSERT_TRUE(run.waitErr("handing the broker")) << run.err.toStdString();
            run.signal(SIGTERM);
        }
        ASSERT_TRUE(run.finish());
        stopping = std::chrono::steady_clock::now() - t0;
        broker.thaw();
        break;
    }
    }
    ASSERT_TRUE(run.finish()) << run.err.toStdString();
    EXPECT_EQ(run.exitCode(), 0) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("Unknown error")) << run.err.toStdString();
    const auto printed = bySerial(run.out);
    ASSERT_EQ(printed.size(), size_t(row.meters));
    for (const auto& [serial, lines] : printed) {
        SCOPED_TRACE(serial.toStdString());
        // Every row printed is in its meter's file: saved before the publishers' wait, and
        // still when a second signal cuts that wait short.
        QFile file(dir.filePath(QStringLiteral("run-%1.csv").arg(serial)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(nonEmptyLines(file.readAll()).size(), lines.size() + 1); // and the header
        if (row.what == Happens::FrozenBrokerThenTerm || row.what == Happens::FrozenBrokerThenTermTwice)
            continue;
        // Each reading once, in the order logged, across the outage.
        ASSERT_TRUE(sub.waitFor(
            [&](const std::vector<Message>& all) { return received(all, serial).size() >= lines.size(); }));
        EXPECT_EQ(received(sub.messages(), serial), lines);
    }
    switch (row.what) {
    case Happens::OutageMidRun:
    case Happens::BrokerBackAfterTheEnd:
        EXPECT_EQ(run.err.count(QByteArray("--publish: ") + QByteArray::number(row.count) +
                                " readings acknowledged by the broker, 0 dropped\n"),
                  row.meters)
            << run.err.toStdString();
        break;
    case Happens::FrozenBrokerThenTerm:
        // Every publisher closes at once, in parallel, within the drain (5 s) and 2 s; room for a
        // loaded machine on top.
        EXPECT_LT(stopping, 5s + 2s + 4s);
        EXPECT_EQ(run.err.count(" dropped\n"), row.meters) << run.err.toStdString();
        break;
    case Happens::FrozenBrokerThenTermTwice:
        // The second signal ends the 60 s wait at once.
        EXPECT_LT(stopping, 10s);
        EXPECT_EQ(run.err.count(" dropped\n"), row.meters) << run.err.toStdString();
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Broker, CliPublishEnd,
    ::testing::Values(EndRow{"OutageMidRunQos1KeepsEachMetersOrder", 4, 8, Happens::OutageMidRun},
                      EndRow{"BrokerBackAfterTheEndIsDrained", 2, 3, Happens::BrokerBackAfterTheEnd},
                      EndRow{"FrozenBrokerShutdownOf16IsBounded", 16, 0, Happens::FrozenBrokerThenTerm},
                      EndRow{"SecondSignalEndsTheWaitAfterSaving", 2, 0, Happens::FrozenBrokerThenTermTwice}),
    [](const auto& info) { return std::string(info.param.name); });

// A run the broker will never take, or whose topics would clash: one line saying why, and
// exit 1 at once (a refusal), or 2 before any bridge is opened (a clash).
enum class BrokerKind { Plain, Passwords, Tls };

struct RefusedRow {
    const char* name;
    BrokerKind broker;
    const char* scheme;
    const char* simulate;
    const char* password; // nullptr: no credentials
    int exitCode;
    const char* says;
};

class CliPublishRefused : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(CliPublishRefused, OneLineSaysWhyAndTheRunEnds) {
    const RefusedRow row = GetParam();
    QTemporaryDir dir;
    km::test::TestPki pki;
    ASSERT_TRUE(pki.ok()) << pki.error().toStdString();
    QStringList config;
    if (row.broker == BrokerKind::Passwords)
        config = km::test::passwordConfig(dir, QStringLiteral("station7"), "c0rrect horse");
    if (row.broker == BrokerKind::Tls) config = pki.listener(QStringLiteral("good"));
    Broker broker(config);
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    Subscriber sub(broker.port(), QStringLiteral("station/#"));
    if (row.broker == BrokerKind::Plain) {
        ASSERT_TRUE(sub.connected());
    }

    QProcessEnvironment env = cleanEnvironment();
    if (row.password) {
        env.insert(QStringLiteral("KM305_MQTT_USERNAME"), QStringLiteral("station7"));
        env.insert(QStringLiteral("KM305_MQTT_PASSWORD"), QString::fromLatin1(row.password));
    }
    const QString trace = dir.filePath(QStringLiteral("trace.txt"));
    const Outcome r = runKm305(
        {QStringLiteral("log"), QStringLiteral("--simulate=%1").arg(QString::fromUtf8(row.simulate)),
         QStringLiteral("--all"), QStringLiteral("--publish-qos"), QStringLiteral("1"),
         QStringLiteral("--trace"), trace, QStringLiteral("--publish"),
         QStringLiteral("%1://127.0.0.1:%2/station").arg(QLatin1String(row.scheme)).arg(broker.port())},
        env);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.err.toStdString();
    EXPECT_EQ(r.err.count(row.says), 1) << r.err.toStdString();
    if (row.password) {
        EXPECT_FALSE(r.err.contains(row.password)) << r.err.toStdString();
    }
    if (row.exitCode == 2) {
        // Refused before any bridge was touched and before the broker heard of us.
        QFile t(trace);
        EXPECT_TRUE(!t.exists() || t.size() == 0);
        EXPECT_TRUE(r.out.isEmpty());
        Subscriber late(broker.port(), QStringLiteral("station/#"));
        ASSERT_TRUE(late.connected());
        EXPECT_TRUE(sub.messages().empty());
        EXPECT_TRUE(late.messages().empty()); // no retained status either
    }
}

INSTANTIATE_TEST_SUITE_P(
    Broker, CliPublishRefused,
    ::testing::Values(
        RefusedRow{"WrongPassword", BrokerKind::Passwords, "mqtt", "cp2110*2", "wrong horse", 1,
                   "km305: --publish: the broker refused the user name or password; logging stops\n"},
        RefusedRow{
            "UnknownCa", BrokerKind::Tls, "mqtts", "cp2110", nullptr, 1,
            "km305: --publish: the broker's certificate is not signed by a trusted CA (pass --publish-ca "
            "FILE); logging stops\n"},
        RefusedRow{"TlsToAPlainPort", BrokerKind::Plain, "mqtts", "cp2110", nullptr, 1, "no TLS on port"},
        RefusedRow{"TopicClash", BrokerKind::Plain, "mqtt", "cp2110:serial=A/B,cp2110:serial=A+B,cp2110",
                   nullptr, 2, "would both publish to station/A_B/"}),
    [](const auto& info) { return std::string(info.param.name); });
