// km305 log --publish against a real broker: Debian's mosquitto on a loopback port, with a
// subscriber of the client library as the oracle for what the broker got.
#include "mqtt.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

using namespace km::test;

namespace {

QList<QByteArray> nonEmptyLines(const QByteArray& text) {
    QList<QByteArray> out;
    for (const QByteArray& l : text.split('\n'))
        if (!l.isEmpty()) out << l;
    return out;
}

} // namespace

// Every reading printed reaches the broker once, byte for byte, under the meter's serial,
// and the meter's status is left "offline" (retained) when the run ends.
TEST(CliPublish, EveryReadingArrivesOnceAsPrinted) {
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    Subscriber sub(broker.port(), QStringLiteral("station/#"));
    ASSERT_TRUE(sub.connected());

    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"KM305_MQTT_USERNAME", "KM305_MQTT_PASSWORD", "KM305_MQTT_PASSWORD_FILE"})
        env.remove(QString::fromLatin1(v));
    p.setProcessEnvironment(env);
    p.start(qEnvironmentVariable("KM305_BIN"),
            {QStringLiteral("log"), QStringLiteral("--simulate"), QStringLiteral("--count"),
             QStringLiteral("5"), QStringLiteral("--format"), QStringLiteral("jsonl"),
             QStringLiteral("--publish"), QStringLiteral("mqtt://127.0.0.1:%1/station").arg(broker.port()),
             QStringLiteral("--publish-qos"), QStringLiteral("1")});
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        FAIL() << "km305 log --publish did not end";
    }
    const QByteArray err = p.readAllStandardError();
    ASSERT_EQ(p.exitCode(), 0) << err.toStdString();
    const QList<QByteArray> printed = nonEmptyLines(p.readAllStandardOutput());
    ASSERT_EQ(printed.size(), 5);
    EXPECT_TRUE(err.contains("5 readings delivered, 0 dropped, 0 lost")) << err.toStdString();

    const QString serial =
        QJsonDocument::fromJson(printed.first()).object().value(QStringLiteral("serial")).toString();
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
        return readings >= 5 && offline;
    }));
    std::vector<QByteArray> got;
    for (const Message& m : sub.on(readingTopic))
        got.push_back(m.payload);
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(got[size_t(i)], printed[i]) << i;

    // The retained status as a newcomer sees it.
    Subscriber late(broker.port(), statusTopic);
    ASSERT_TRUE(late.connected());
    ASSERT_TRUE(late.waitFor([](const std::vector<Message>& all) { return !all.empty(); }));
    const Message status = late.messages().front();
    EXPECT_TRUE(status.retained);
    EXPECT_EQ(status.payload, "offline");
}
