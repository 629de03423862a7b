// SPDX-License-Identifier: GPL-3.0-or-later
// Readings through MqttPublisher to a subscriber of a local mosquitto on 127.0.0.1:
//   latency     publish() call to the subscriber's client library handing the message over,
//               one reading every 2 ms, QoS 0 and 1
//   throughput  N publishers (meters) each pushing a burst as fast as publish() returns,
//               until the subscriber has them all
// Prints one line per figure. Usage: bench_publish [samples] [burst per meter]
#include "mqtt.h"
#include "mqttpublisher.h"
#include "readingjson.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

km::MqttPublisherOptions options(quint16 port, const QString& meter, int qos, int queue) {
    km::MqttPublisherOptions o;
    o.target.host = QStringLiteral("127.0.0.1");
    o.target.port = port;
    o.target.prefix = QStringLiteral("bench");
    o.meter = meter;
    o.qos = qos;
    o.queueLimit = queue;
    return o;
}

// A realistic payload: the reading's JSON, with the send time as its device field.
QByteArray payload(qint64 sentNs, const QString& serial) {
    km::JsonReading r;
    r.device = QString::number(sentNs);
    r.serial = serial;
    r.time = QDateTime::currentDateTime();
    r.main = QStringLiteral(" 12.34");
    r.sub = QStringLiteral("  100");
    r.unit = QStringLiteral("KOhm");
    r.verdict = km::Verdict::Pass;
    return km::readingJson(r);
}

qint64 sentOf(const QByteArray& json) {
    const qsizetype a = json.indexOf("\"device\":\"") + 10;
    return json.mid(a, json.indexOf('"', a) - a).toLongLong();
}

bool latency(quint16 port, int qos, int samples) {
    km::test::Subscriber sub(port, QStringLiteral("bench/L/reading"));
    if (!sub.connected()) return false;
    km::MqttPublisher pub(options(port, QStringLiteral("L"), qos, samples));
    QString error;
    if (!pub.start(&error) || !pub.waitConnected(10s)) return false;
    for (int i = 0; i < samples; ++i) {
        pub.publish(payload(nowNs(), QStringLiteral("L")));
        std::this_thread::sleep_for(2ms); // pacing like a fast meter, not a wait for a result
    }
    if (!sub.waitFor([&](const auto& m) { return m.size() >= size_t(samples); }, 30s)) return false;
    std::vector<double> us;
    for (const km::test::Message& m : sub.messages())
        us.push_back(double(m.receivedNs - sentOf(m.payload)) / 1000.0);
    std::sort(us.begin(), us.end());
    std::printf("latency qos%d samples %d median_us %.1f p99_us %.1f max_us %.1f\n", qos, samples,
                us[us.size() / 2], us[us.size() * 99 / 100], us.back());
    return true;
}

bool throughput(quint16 port, int qos, int meters, int burst) {
    km::test::Subscriber sub(port, QStringLiteral("bench/+/reading"));
    if (!sub.connected()) return false;
    std::vector<std::unique_ptr<km::MqttPublisher>> pubs;
    for (int m = 0; m < meters; ++m) {
        pubs.push_back(
            std::make_unique<km::MqttPublisher>(options(port, QStringLiteral("T%1").arg(m), qos, burst)));
        QString error;
        if (!pubs.back()->start(&error) || !pubs.back()->waitConnected(10s)) return false;
    }
    const size_t total = size_t(meters) * size_t(burst);
    const QByteArray body = payload(0, QStringLiteral("T"));
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (auto& p : pubs)
        threads.emplace_back([&p, &body, burst] {
            for (int i = 0; i < burst; ++i)
                p->publish(body);
        });
    for (auto& t : threads)
        t.join();
    const double publishS = std::chrono::duration<double>(Clock::now() - t0).count();
    const bool all = sub.waitFor([&](const auto& m) { return m.size() >= total; }, 120s);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    quint64 dropped = 0;
    for (auto& p : pubs)
        dropped += p->close().dropped;
    std::printf("throughput qos%d meters %d readings %zu per_s %.0f publish_call_ns %.0f dropped %llu%s\n",
                qos, meters, total, double(sub.messages().size()) / s, publishS * 1e9 / double(total),
                (unsigned long long)dropped, all ? "" : " (incomplete)");
    return all;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const int burst = argc > 2 ? std::max(10, std::atoi(argv[2])) : 5000;
    // The broker's default queue per subscriber (1000) would drop part of a
    // 16-meter burst at QoS 1 before our subscriber takes it.
    km::test::Broker broker({QStringLiteral("max_queued_messages 0")});
    if (!broker.start()) {
        std::fprintf(stderr, "bench_publish: mosquitto did not start: %s\n", qPrintable(broker.output()));
        return 1;
    }
    bool ok = true;
    for (int qos : {0, 1})
        ok = latency(broker.port(), qos, samples) && ok;
    for (int qos : {0, 1})
        for (int meters : {1, 4, 16})
            ok = throughput(broker.port(), qos, meters, burst) && ok;
    return ok ? 0 : 1;
}
