// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// DNS-SD over mDNS: each served meter as a `_scpi-raw._tcp` service, the way LXI tools and PyVISA
// find raw SCPI sockets, with the meter's model and serial in its TXT record. Through the
// avahi-daemon's client library, on the station's own event loop (no thread of Avahi's).
// Where the daemon is missing, or the build has no Avahi, `start` says so and nothing is
// announced: serving goes on.

#include <QString>

#include <memory>
#include <vector>

namespace km {

struct AnnouncedService {
    QString name; // the instance name: "KM305 SIM0001"
    quint16 port = 0;
    QString model;  // the bridge: "CP2110"
    QString serial; // the bridge's serial
    QString device; // "sim:hidraw0"
    // The interface and protocol of a specific listen address (only its own addresses are then
    // announced); -1 and 0: every interface, both protocols.
    int interfaceIndex = -1;
    int ipVersion = 0; // 4, 6 or 0
};

class Announcer {
public:
    Announcer();
    ~Announcer();
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    // Connects to the daemon and announces the services (again whenever the daemon restarts);
    // false and why when it cannot.
    bool start(std::vector<AnnouncedService> services, QString* why);
    // The service on this port is no longer announced (nor when the daemon restarts) ...
    void withdraw(quint16 port);
    // ... until it is restored, with the path its meter came back under.
    void restore(quint16 port, const QString& device);

    struct Private;

private:
    std::unique_ptr<Private> d;
};

} // namespace km
