// SPDX-License-Identifier: GPL-3.0-or-later
#include "listenaddress.h"

namespace km {

bool parseListenAddress(const QString& text, ListenAddress* out, QString* why) {
    // The last colon splits off the port, so '[::1]:5025' gives the host '[::1]', whose brackets
    // are then dropped.
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon < 0) {
        *why = QStringLiteral("ADDR:PORT, e.g. 127.0.0.1:5025");
        return false;
    }
    QString host = text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    if (!ok || port < 1 || port > 65535) {
        *why = QStringLiteral("a port from 1 to 65535");
        return false;
    }
    QHostAddress address;
    // 'localhost' in any case becomes the IPv4 loopback; a scope such as '%eth0' is refused even
    // when setAddress takes it.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        address = QHostAddress(QHostAddress::LocalHost);
    else if (!address.setAddress(host) || host.contains(u'%'))
        // A name would be resolved by someone else's rules; an address says where exactly.
        return *why = QStringLiteral("not a numeric address: %1").arg(host), false;
    out->address = address;
    out->port = quint16(port);
    return true;
}

QString listenText(const QHostAddress& address, quint16 port) {
    // IPv6 goes in brackets so the port's colon stays apart: ::1 and 5025 give '[::1]:5025'.
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

} // namespace km
