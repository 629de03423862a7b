// SPDX-License-Identifier: GPL-3.0-or-later
// km305 inspect --publish against a real broker: each record, as its JSON line, on
// PREFIX/<serial>/part, and no reading of the polls in between.
#include "files.h"
#include "km305process.h"
#include "mqtt.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace km::test;

TEST(InspectPublish, EachRecordOnItsPartTopic) {
    Broker broker;
    ASSERT_TRUE(broker.start()) << broker.output().toStdString();
    // Subscribed before km305 runs, so messages published during the run can reach it; line3/#
    // takes every topic under the prefix.
    Subscriber sub(broker.port(), QStringLiteral("line3/#"));
    ASSERT_TRUE(sub.connected());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString parts = dir.filePath(QStringLiteral("parts.txt"));
    writeAll(parts, "100.2m\n50.05m\n");
    // Two parts in the file and --count 2 give two records; the URL's path line3 is the topic
    // prefix, and its port is the broker's.
    const Outcome r = runKm305({QStringLiteral("inspect"), QStringLiteral("--simulate=cp2110:parts=") + parts,
                                QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--format"),
                                QStringLiteral("jsonl"), QStringLiteral("--publish-qos"), QStringLiteral("1"),
                                QStringLiteral("--publish"),
                                QStringLiteral("mqtt://127.0.0.1:%1/line3").arg(broker.port())});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QByteArray> printed = lines(r.out);
    ASSERT_EQ(printed.size(), 2);
    std::vector<Message> parts2;
    // The predicate is given every message so far and rebuilds parts2 from them on each call, so
    // nothing is counted twice; it is done once two messages have come on the simulated meter's
    // SIM0001 part topic.
    ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& all) {
        parts2.clear();
        for (const Message& m : all)
            if (m.topic == QLatin1String("line3/SIM0001/part")) parts2.push_back(m);
        return parts2.size() >= 2;
    }));
    // Each payload must equal, byte for byte and in order, the JSON line printed on stdout.
    EXPECT_EQ(parts2[0].payload, printed[0]);
    EXPECT_EQ(parts2[1].payload, printed[1]);
    // No topic ending in /reading may appear: the polls between parts are not published.
    for (const Message& m : sub.messages())
        EXPECT_FALSE(m.topic.endsWith(QLatin1String("/reading"))) << m.topic.toStdString();
}
