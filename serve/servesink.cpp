#include "servesink.h"

#include "scpiserver.h"
#include "sessionmeter.h"

#include <cstdio>

namespace km {

ServeSink::ServeSink(ListenAddress listen, QByteArray version, int clientTimeoutMs)
    : m_listen(std::move(listen)), m_version(std::move(version)), m_clientTimeoutMs(clientTimeoutMs) {}

ServeSink::~ServeSink() {
    // Servers first: their clients' instruments use the meters.
    for (Served& s : m_served)
        s.server.reset();
}

int ServeSink::prepare(Station& station, QString* why) {
    const auto& meters = station.meters();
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
        Served s{&meter, std::make_unique<SessionMeter>(meter), nullptr};
        s.server = std::make_unique<ScpiServer>(*s.instrumentMeter, meter.device().DevicePath, m_version,
                                                m_clientTimeoutMs);
        if (!s.server->listen(m_listen.address, quint16(m_listen.port + i), why)) {
            closeAll(QString());
            return 1;
        }
        m_served.push_back(std::move(s));
    }
    return 0;
}

int ServeSink::start(Station&, QString*) {
    for (Served& s : m_served) {
        const THIDDeviceInfo& d = s.meter->device();
        if (s.meter->ended()) {
            s.server->close(QStringLiteral("the meter could not be opened"));
            continue;
        }
        s.instrumentMeter->begin();
        const QString serial = d.SerialNumber.isEmpty() ? QStringLiteral("-") : d.SerialNumber;
        std::printf("%s %s %s -> %s\n", qPrintable(d.DevicePath), qPrintable(s.instrumentMeter->model()),
                    qPrintable(serial), qPrintable(s.server->where()));
    }
    std::fflush(stdout);
    return 0;
}

void ServeSink::meterEnded(StationMeter& meter) {
    for (Served& s : m_served) {
        if (s.meter != &meter) continue;
        s.instrumentMeter->end();
        s.server->close(QStringLiteral("%1 is gone; no longer served").arg(meter.device().DevicePath));
    }
}

void ServeSink::closeAll(const QString& why) {
    for (Served& s : m_served) {
        s.instrumentMeter->end();
        s.server->close(why);
    }
}

void ServeSink::abandon() {
    closeAll(QStringLiteral("the run did not start"));
}

int ServeSink::finish(Station&) {
    closeAll(QStringLiteral("km305 serve ends"));
    return 0;
}

} // namespace km
