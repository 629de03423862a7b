// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --listen ADDR:PORT: the address the meters are served on and the first meter's port.

#include <QHostAddress>
#include <QString>

namespace km {

struct ListenAddress {
    QHostAddress address{QHostAddress::LocalHost};
    quint16 port = 5025; // the raw SCPI socket's customary port
};

// "127.0.0.1:5025", "0.0.0.0:5025", "[::1]:5025", "localhost:5025": a numeric address (or
// localhost) and a port from 1. False and why for anything else.
bool parseListenAddress(const QString& text, ListenAddress* out, QString* why);

// "127.0.0.1:5025", "[::1]:5025".
QString listenText(const QHostAddress& address, quint16 port);

} // namespace km
