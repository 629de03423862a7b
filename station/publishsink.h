// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --publish: each meter's readings to an MQTT broker through a publisher of its own, under a
// topic level named by its serial. At the end every publisher gets the same bounded while to
// hand the broker what is queued; another INT or TERM ends that wait.

#include "mqttpublisher.h"
#include "station.h"

#include <future>
#include <map>

namespace km {

struct PublishOptions {
    QString url; // mqtt[s]://HOST[:PORT]/PREFIX
    int qos = 0;
    QString caFile;
    int drainSeconds = 5;
    // What goes out: each reading (log, serve), or only what publish() is handed, under this leaf
    // (inspect: one record per part, PREFIX/<serial>/part).
    bool readings = true;
    QString leaf = QStringLiteral("reading");
};

class PublishSink : public StationSink {
public:
    // The credentials come from the environment, read here so that a bad one is refused
    // before any bridge is looked at. Null (and *why) when they cannot be used.
    static std::unique_ptr<PublishSink> create(PublishOptions options, QString* why);
    ~PublishSink() override;

    // Every meter's topics allowed and apart.
    int prepare(Station& station, QString* why) override;
    int start(Station& station, QString* why) override;
    bool reading(StationMeter& meter, qsizetype row, QString* why) override;
    // A meter that ends before the run lets go of the broker at once (its status turns
    // "offline"), on a thread of its own since that may wait for the network.
    void meterEnded(StationMeter& meter) override;
    int finish(Station& station) override;
    // One payload to the meter's topic (with readings off: the caller's records).
    void publish(const StationMeter& meter, QByteArray payload);

private:
    PublishSink(PublishOptions options, MqttCredentials credentials)
        : m_options(std::move(options)), m_credentials(std::move(credentials)) {}
    struct Meter {
        std::unique_ptr<MqttPublisher> publisher;
        std::future<MqttPublisherStats> closed; // of a meter that ended early
    };
    PublishOptions m_options;
    MqttCredentials m_credentials;
    std::map<const StationMeter*, Meter> m_meters;
};

} // namespace km
