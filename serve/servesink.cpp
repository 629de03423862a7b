// SPDX-License-Identifier: GPL-3.0-or-later
#include "servesink.h"

#include "announcer.h"
#include "scpiserver.h"
#include "sessionmeter.h"

#include <QNetworkInterface>

#include <cstdio>

namespace km {

// A loopback address turns announcing off whatever announce says; m_listen is declared before
// m_announce, so it is already set when read here.
ServeSink::ServeSink(ListenAddress listen, QByteArray version, int clientTimeoutMs, bool announce)
    : m_listen(std::move(listen)), m_version(std::move(version)), m_clientTimeoutMs(clientTimeoutMs),
      m_announce(announce && !m_listen.address.isLoopback()) {}

// Resetting every server first means no client instrument outlives any SessionMeter, whatever
// order the vector destroys its elements in.
ServeSink::~ServeSink() {
    m_announcer.reset();
    // Servers first: their clients' instruments use the meters.
    for (Served& s : m_served)
        s.server.reset();
}

int ServeSink::prepare(Station& station, QString* why) {
    const auto& meters = station.meters();
    // Meters take consecutive ports from m_listen.port: starting at 65534 with 3 meters needs
    // 65534 to 65536, so it returns 2 before anything is bound.
    if (int(m_listen.port) + int(meters.size()) - 1 > 65535) {
        *why = QStringLiteral("--listen: %1 meters need ports %2 to %3")
                   .arg(meters.size())
                   .arg(m_listen.port)
                   .arg(int(m_listen.port) + int(meters.size()) - 1);
        return 2;
    }
    if (!m_listen.address.isLoopback())
        tellUser(
            QStringLiteral("serving on %1: anyone who can reach it on the network can read the meters and "
                           "press their keys")
                .arg(m_listen.address.toString()));
    for (size_t i = 0; i < meters.size(); ++i) {
        StationMeter& meter = *meters[i];
        // The server keeps a reference to *instrumentMeter; that object lives on the heap, so
        // moving s into m_served does not move it.
        Served s{&meter, std::make_unique<SessionMeter>(meter), nullptr};
        s.server = std::make_unique<ScpiServer>(*s.instrumentMeter, meter.device().DevicePath, m_version,
                                                m_clientTimeoutMs);
        // Meter i gets port + i, e.g. 5025, 5026, 5027. On failure why holds listen's message, the
        // servers bound so far are closed, and 1 is returned; the unbound one is destroyed at
        // scope end.
        if (!s.server->listen(m_listen.address, quint16(m_listen.port + i), why)) {
            closeAll(QString());
            return 1;
        }
        m_served.push_back(std::move(s));
    }
    return 0;
}

int ServeSink::start(Station&, QString*) {
    std::vector<AnnouncedService> services;
    for (Served& s : m_served) {
        const THIDDeviceInfo& d = s.meter->device();
        // A meter already ended by start time gets no announcement, no printed line and no
        // begin().
        if (s.meter->ended()) {
            s.server->close(QStringLiteral("the meter could not be opened"));
            continue;
        }
        // begin() records the limits in force now as the ones *RST goes back to.
        s.instrumentMeter->begin();
        const QString serial = d.SerialNumber.isEmpty() ? QStringLiteral("-") : d.SerialNumber;
        std::printf("%s %s %s -> %s\n", qPrintable(d.DevicePath), qPrintable(s.instrumentMeter->model()),
                    qPrintable(serial), qPrintable(s.server->where()));
        services.push_back(
            {QStringLiteral("KM305 %1").arg(d.SerialNumber.isEmpty() ? d.DevicePath : d.SerialNumber),
             s.server->port(), s.instrumentMeter->model(), d.SerialNumber, d.DevicePath});
    }
    // Flushed so a program reading these lines through a pipe gets them at once.
    std::fflush(stdout);
    // A specific address: announced only on its interface, where clients can reach it.
    const QHostAddress& a = m_listen.address;
    // With a specific address the announcement carries the index of the interface holding it; if
    // none does, the index stays -1, and with several matches the last one wins.
    if (a != QHostAddress::Any && a != QHostAddress::AnyIPv4 && a != QHostAddress::AnyIPv6) {
        int index = -1;
        for (const QNetworkInterface& i : QNetworkInterface::allInterfaces())
            for (const QNetworkAddressEntry& entry : i.addressEntries())
                if (entry.ip().isEqual(a)) index = i.index();
        for (AnnouncedService& service : services) {
            service.interfaceIndex = index;
            service.ipVersion = a.protocol() == QAbstractSocket::IPv4Protocol ? 4 : 6;
        }
    }
    // Announcing only starts when at least one meter is served, and a failure to start is reported
    // without ending the run.
    if (m_announce && !services.empty()) {
        // Never fatal: the meters are served whether or not anyone can find them.
        m_announcer = std::make_unique<Announcer>();
        QString why;
        if (!m_announcer->start(std::move(services), &why)) {
            tellUser(why);
            m_announcer.reset();
        }
    }
    return 0;
}

// Every entry for the meter is handled; end() answers pending waits at once and refuses keys from
// then on, while the server keeps listening.
void ServeSink::meterEnded(StationMeter& meter) {
    for (Served& s : m_served) {
        if (s.meter != &meter) continue;
        if (m_announcer) m_announcer->withdraw(s.server->port());
        // The port stays while the run lasts: a client learns the meter is gone (-241) rather than
        // finding nothing there.
        s.instrumentMeter->end();
        tellUser(QStringLiteral("%1 is gone; %2 answers -241 (Hardware missing) until the run ends")
                     .arg(meter.device().DevicePath, s.server->where()));
    }
}

// Unlike meterEnded, the meter is only marked away, so its session can answer again once meterBack
// runs.
void ServeSink::meterAway(StationMeter& meter) {
    for (Served& s : m_served) {
        if (s.meter != &meter) continue;
        if (m_announcer) m_announcer->withdraw(s.server->port());
        s.instrumentMeter->away();
        tellUser(QStringLiteral("%1 is gone; %2 answers -241 (Hardware missing) until it comes back")
                     .arg(meter.device().DevicePath, s.server->where()));
    }
}

// The same session on a new bridge: the instrument follows it with nothing to rebind.
void ServeSink::meterBack(StationMeter& meter) {
    // The device path may differ after the bridge comes back, so the name in messages and the
    // announcement are both updated to it.
    for (Served& s : m_served) {
        if (s.meter != &meter) continue;
        const THIDDeviceInfo& d = meter.device();
        s.server->setName(d.DevicePath);
        if (m_announcer) m_announcer->restore(s.server->port(), d.DevicePath);
        tellUser(QStringLiteral("%1 is back; served again on %2").arg(d.DevicePath, s.server->where()));
    }
}

// Each SessionMeter is ended before its server closes, so pending reading requests are answered
// before their clients are dropped.
void ServeSink::closeAll(const QString& why) {
    for (Served& s : m_served) {
        s.instrumentMeter->end();
        s.server->close(why);
    }
}

void ServeSink::abandon() {
    closeAll(QStringLiteral("the run did not start"));
}

// The announcer goes first, so the services disappear from the network before their ports close.
int ServeSink::finish(Station&) {
    m_announcer.reset();
    closeAll(QStringLiteral("km305 serve ends"));
    return 0;
}

} // namespace km
