// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// `km305 serve`: each meter of the station on a TCP port of its own, as a SCPI instrument.
// The ports are bound before any bridge is opened (a busy port ends the run before it
// starts); a meter that could not be opened is no longer served; one whose bridge is removed
// keeps its port, which says the meter is gone until it comes back and is served there again.

#include "listenaddress.h"
#include "station.h"

#include <QByteArray>

#include <memory>
#include <vector>

namespace km {

class Announcer;
class ScpiServer;
class SessionMeter;

class ServeSink : public StationSink {
public:
    // version: what *IDN? gives as the firmware field; clientTimeoutMs: ScpiServer's idle limit;
    // announce: DNS-SD over mDNS, unless the address is loopback (nobody else could reach it).
    ServeSink(ListenAddress listen, QByteArray version, int clientTimeoutMs = 60000, bool announce = true);
    ~ServeSink() override;

    int prepare(Station& station, QString* why) override;
    int start(Station& station, QString* why) override;
    void meterEnded(StationMeter& meter) override;
    void meterAway(StationMeter& meter) override;
    void meterBack(StationMeter& meter) override;
    void abandon() override;
    int finish(Station& station) override;

private:
    struct Served {
        StationMeter* meter;
        std::unique_ptr<SessionMeter> instrumentMeter;
        std::unique_ptr<ScpiServer> server;
    };
    void closeAll(const QString& why);

    ListenAddress m_listen;
    QByteArray m_version;
    int m_clientTimeoutMs;
    bool m_announce;
    std::unique_ptr<Announcer> m_announcer;
    std::vector<Served> m_served;
};

} // namespace km
