// SPDX-License-Identifier: GPL-3.0-or-later
#include "publishsink.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QHash>
#include <QProcessEnvironment>
#include <QSet>

namespace km {

namespace {

// A meter's topic level: its serial, or without one its path's last part.
QString publishLevel(const THIDDeviceInfo& device) {
    // The serial is preferred. A meter without one is named by its device path's file name, and
    // either passes through mqttTopicLevel.
    return mqttTopicLevel(device.SerialNumber.isEmpty() ? QFileInfo(device.DevicePath).fileName()
                                                        : device.SerialNumber);
}

// The end line of one meter's publisher, in words that say what is known.
QString publishSummary(int qos, const MqttPublisherStats& st) {
    // With QoS 1 the broker's acknowledgments are counted. Otherwise only what was sent, dropped
    // and lost is known.
    if (qos == 1)
        return QStringLiteral("--publish: %1 readings acknowledged by the broker, %2 dropped")
            .arg(st.acknowledged)
            .arg(st.dropped);
    return QStringLiteral(
               "--publish: %1 readings sent (QoS 0: written to the broker's socket, not confirmed), "
               "%2 dropped, %3 lost")
        .arg(st.sent)
        .arg(st.dropped)
        .arg(st.lost);
}

} // namespace

std::unique_ptr<PublishSink> PublishSink::create(PublishOptions options, QString* why) {
    MqttCredentials credentials;
    QString error;
    // The credentials are read before anything else, so a bad one is refused before any meter is
    // touched.
    if (!mqttCredentialsFromEnvironment(QProcessEnvironment::systemEnvironment(), &credentials, &error)) {
        *why = QStringLiteral("--publish: %1").arg(error);
        return nullptr;
    }
    return std::unique_ptr<PublishSink>(new PublishSink(std::move(options), std::move(credentials)));
}

PublishSink::~PublishSink() = default;

// Serials that differ only in what a topic cannot hold ("A/B", "A+B") would share a level,
// and with it a status.
int PublishSink::prepare(Station& station, QString* why) {
    MqttTarget target;
    QString error;
    // prepare refuses with 2, while a failure in start returns 1.
    auto refuse = [&](const QString& reason) {
        *why = QStringLiteral("--publish: %1").arg(reason);
        return 2;
    };
    if (!parseMqttUrl(m_options.url, &target, &error)) return refuse(error);
    QHash<QString, const StationMeter*> taken; // level -> meter
    for (const auto& meter : station.meters()) {
        const QString level = publishLevel(meter->device());
        QString reading, status;
        // Each level is first checked by mqttMeterTopics on its own. Only levels it allows are
        // compared for collisions.
        if (!mqttMeterTopics(target, level, &reading, &status, &error)) return refuse(error);
        // taken maps each level to the first meter holding it. A second meter with the same level
        // stops the run, and the message names both device paths and serials.
        if (const StationMeter* other = taken.value(level)) {
            return refuse(
                QStringLiteral("%1 and %2 would both publish to %3/%4/ (their serials \"%5\" and \"%6\" "
                               "differ only in characters a topic cannot hold); log them in runs with "
                               "different prefixes")
                    .arg(other->device().DevicePath, meter->device().DevicePath, target.prefix, level,
                         other->device().SerialNumber, meter->device().SerialNumber));
        }
        taken.insert(level, meter.get());
    }
    return 0;
}

int PublishSink::start(Station& station, QString* why) {
    // A broker that refuses us for good stops the run: every reading would be dropped. Said
    // once per reason, on the station's thread.
    auto refusedLines = std::make_shared<QSet<QString>>();
    for (const auto& meter : station.meters()) {
        // A meter that has already ended gets no publisher and no m_meters entry. reading() and
        // publish() then skip it.
        if (meter->ended()) continue;
        MqttPublisherOptions po;
        QString error;
        if (!parseMqttUrl(m_options.url, &po.target, &error)) {
            *why = QStringLiteral("--publish: %1").arg(error);
            return 1;
        }
        po.credentials = m_credentials;
        po.meter = publishLevel(meter->device());
        po.qos = m_options.qos;
        po.caFile = m_options.caFile;
        po.leaf = m_options.leaf;
        auto publisher = std::make_unique<MqttPublisher>(po);
        // Runs on the publisher's network thread; stdio keeps each line whole.
        publisher->setOnConnectionChange([level = po.meter](bool up, const QString& reason) {
            if (up)
                tellUser(QStringLiteral("--publish: %1: connected to the broker").arg(level));
            else
                tellUser(QStringLiteral("--publish: %1: broker unreachable (%2); readings are queued")
                             .arg(level, reason));
        });
        publisher->setOnRefused(
            [&station, refusedLines, noCa = m_options.caFile.isEmpty()](const MqttRefusal& r) {
                // The --publish-ca hint is added only for an untrusted broker when no CA file was
                // given.
                const QString reason = r.kind == MqttRefusal::Kind::Untrusted && noCa
                                           ? r.text + QStringLiteral(" (pass --publish-ca FILE)")
                                           : r.text;
                station.runOnStation([&station, refusedLines, reason] {
                    // Every refusal stops the station, but each distinct reason is printed only
                    // once.
                    if (!refusedLines->contains(reason))
                        tellUser(QStringLiteral("--publish: %1; logging stops").arg(reason));
                    refusedLines->insert(reason);
                    station.stop(1);
                });
            });
        if (!publisher->start(&error)) {
            *why = QStringLiteral("--publish: %1").arg(error);
            return 1;
        }
        // The publisher is stored only after it started. If start fails, it is destroyed here and
        // start() returns 1.
        m_meters[meter.get()].publisher = std::move(publisher);
    }
    return 0;
}

void PublishSink::publish(const StationMeter& meter, QByteArray payload) {
    auto it = m_meters.find(&meter);
    if (it != m_meters.end() && it->second.publisher) it->second.publisher->publish(std::move(payload));
}

bool PublishSink::reading(StationMeter& meter, qsizetype row, QString*) {
    // With readings off, only payloads handed to publish() go out.
    if (!m_options.readings) return true;
    auto it = m_meters.find(&meter);
    if (it != m_meters.end() && it->second.publisher) it->second.publisher->publish(meter.readingJson(row));
    return true;
}

void PublishSink::meterEnded(StationMeter& meter) {
    auto it = m_meters.find(&meter);
    if (it == m_meters.end() || !it->second.publisher) return;
    // The future is kept so finish() takes its stats instead of closing that publisher a second
    // time.
    it->second.closed = std::async(std::launch::async,
                                   [publisher = it->second.publisher.get(), drain = m_options.drainSeconds] {
                                       return publisher->close(std::chrono::seconds(drain));
                                   });
}

// After the files are safe: every publisher gets the same bounded while, all at once.
int PublishSink::finish(Station& station) {
    const auto drain = std::chrono::seconds(m_options.drainSeconds);
    quint64 unconfirmed = 0;
    int open = 0;
    for (const auto& [meter, m] : m_meters) {
        ++open;
        const MqttPublisherStats st = m.publisher->stats();
        if (m.publisher->refusal().kind == MqttRefusal::Kind::None)
            unconfirmed += st.accepted - st.sent - st.acknowledged - st.dropped - st.lost;
    }
    if (unconfirmed > 0)
        tellUser(
            QStringLiteral("--publish: handing the broker %1 readings not yet taken (at most %2 s; INT or "
                           "TERM again stops now)")
                .arg(unconfirmed)
                .arg(m_options.drainSeconds));
    // Each closing thread posts a queued decrement of open to this local loop. The loop quits when
    // the last one arrives, and since each close runs on its own thread, they all drain in
    // parallel.
    QEventLoop waiting;
    std::map<const StationMeter*, std::future<MqttPublisherStats>> closing;
    for (auto& [meter, m] : m_meters) {
        closing[meter] = std::async(std::launch::async, [&m = m, drain, &waiting, &open] {
            // A meter that ended early hands back the stats of its close from meterEnded.
            const MqttPublisherStats st = m.closed.valid() ? m.closed.get() : m.publisher->close(drain);
            QMetaObject::invokeMethod(
                &waiting,
                [&waiting, &open] {
                    if (--open == 0) waiting.quit();
                },
                Qt::QueuedConnection);
            return st;
        });
    }
    auto cutShort = [this] {
        for (auto& [meter, m] : m_meters)
            m.publisher->cutShort();
    };
    // A second signal that arrived before finish cuts the drain at once. Later signals do so
    // through setOnLaterSignal.
    if (station.signalsSeen() >= 2) cutShort();
    station.setOnLaterSignal(cutShort);
    // With no publishers nothing would ever call quit, so the loop is not entered.
    if (open > 0) waiting.exec();
    // The callback captures this, so it is cleared before finish returns.
    station.setOnLaterSignal(nullptr);
    // In the meters' order, as the run listed them.
    for (const auto& meter : station.meters())
        if (auto it = closing.find(meter.get()); it != closing.end())
            station.tell(*meter, publishSummary(m_options.qos, it->second.get()));
    return 0;
}

} // namespace km
