// km305 log --publish against a real broker: Debian's mosquitto on a loopback port, with a
// subscriber of the client library as the oracle for what the broker got.
#include "km305process.h"
#include "mqtt.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <map>

using namespace km::test;

namespace {

QList<QByteArray> nonEmptyLines(const QByteArray& text) {
    QList<QByteArray> out;
    for (const QByteArray& l : text.split('\n'))
        if (!l.isEmpty()) out << l;
    return out;
}

// km305 log to its end, without credentials this machine's environment may hold.
Outcome runLogger(const QStringList& args) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"KM305_MQTT_USERNAME", "KM305_MQTT_PASSWORD", "KM305_MQTT_PASSWORD_FILE"})
        env.remove(QString::fromLatin1(v));
    return runKm305(args, env);
}

} // namespace

struct Fleet {
    const char* name;
    const char* simulate;
    bool all;
    int meters;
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
        QStringLiteral("--publish-qos"), QStringLiteral("1")};
    if (fleet.all) args << QStringLiteral("--all");
    const Outcome r = runLogger(args);
    const QByteArray& err = r.err;
    ASSERT_EQ(r.exitCode, 0) << err.toStdString();
    const QList<QByteArray> printed = nonEmptyLines(r.out);
    ASSERT_EQ(printed.size(), kCount * fleet.meters);
    EXPECT_EQ(err.count("5 readings delivered, 0 dropped, 0 lost"), fleet.meters) << err.toStdString();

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

INSTANTIATE_TEST_SUITE_P(Meters, CliPublish,
                         ::testing::Values(Fleet{"OneMeter", "cp2110", false, 1},
                                           Fleet{"ThreeMetersOfBothKinds", "cp2110*2,ch9329", true, 3}),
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
