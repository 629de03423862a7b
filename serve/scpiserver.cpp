#include "scpiserver.h"

#include "instrument.h"
#include "listenaddress.h"
#include "station.h"

#include <QTcpSocket>
#include <QTimer>

namespace km {

namespace {

// Pending connections Qt keeps before the server takes them; each is taken at once anyway.
constexpr int kMaxPending = 4;
// A refused client that does not take its line is cut off after this.
constexpr int kRefuseLingerMs = 2000;

QString peerOf(const QTcpSocket* socket) {
    return listenText(socket->peerAddress(), socket->peerPort());
}

} // namespace

ScpiServer::ScpiServer(scpi::InstrumentMeter& meter, QString name, QByteArray version, QObject* parent)
    : QObject(parent), m_meter(meter), m_name(std::move(name)), m_version(std::move(version)) {
    m_server.setMaxPendingConnections(kMaxPending);
    connect(&m_server, &QTcpServer::newConnection, this, &ScpiServer::onNewConnection);
}

ScpiServer::~ScpiServer() {
    // The sockets are the server's children, gone with it (their instruments with them), after
    // the members their handlers use.
    for (QTcpSocket* socket : m_server.findChildren<QTcpSocket*>())
        socket->disconnect(this);
}

bool ScpiServer::listen(const QHostAddress& address, quint16 port, QString* why) {
    if (m_server.listen(address, port)) return true;
    *why = QStringLiteral("cannot listen on %1: %2").arg(listenText(address, port), m_server.errorString());
    return false;
}

QString ScpiServer::where() const {
    return listenText(m_server.serverAddress(), m_server.serverPort());
}

void ScpiServer::close(const QString& why) {
    m_server.close();
    if (m_client) {
        m_client->write(QStringLiteral("km305: %1\n").arg(why).toUtf8());
        drop(QString());
    }
}

void ScpiServer::onNewConnection() {
    while (QTcpSocket* socket = m_server.nextPendingConnection()) {
        // A holder that closed just before (its FIN came in ahead of this connection) is let go
        // first: a look at its socket without waiting reads the end of its stream.
        if (m_client && m_client->state() == QAbstractSocket::ConnectedState) m_client->waitForReadyRead(0);
        if (m_client)
            refuse(socket);
        else
            adopt(socket);
    }
}

void ScpiServer::refuse(QTcpSocket* socket) {
    if (m_refusing >= kMaxRefusing) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++m_refusing;
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        --m_refusing;
        socket->deleteLater();
    });
    socket->write(QStringLiteral("km305: %1 is held by %2; one client at a time, try again once it closes\n")
                      .arg(m_name, m_peer)
                      .toUtf8());
    socket->disconnectFromHost();
    QTimer::singleShot(kRefuseLingerMs, socket, [socket] { socket->abort(); });
}

void ScpiServer::adopt(QTcpSocket* socket) {
    m_client = socket;
    m_peer = peerOf(socket);
    // A peer that vanished without a word (cable, crash) is found by TCP itself in the end.
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    // An answer is one small write that a script waits for: out at once, not held for the next ACK.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto* instrument = new scpi::Instrument(m_meter, m_version, socket);
    connect(socket, &QTcpSocket::readyRead, instrument,
            [socket, instrument] { instrument->receive(socket->readAll()); });
    connect(instrument, &scpi::Instrument::answer, this, [this, socket](const QByteArray& line) {
        if (socket != m_client) return;
        socket->write(line);
        if (socket->bytesToWrite() > kMaxUnsent)
            drop(QStringLiteral("%1 does not read its answers (%2 bytes waiting); closed")
                     .arg(m_peer)
                     .arg(socket->bytesToWrite()));
    });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        if (socket == m_client) drop(QStringLiteral("%1 left %2").arg(m_peer, m_name));
    });
    tellUser(QStringLiteral("%1 holds %2").arg(m_peer, m_name));
}

void ScpiServer::drop(const QString& why) {
    QTcpSocket* socket = m_client;
    if (!socket) return;
    m_client = nullptr;
    socket->disconnect(this);
    if (!why.isEmpty()) tellUser(why);
    // Not now: the instrument may be in the middle of answering.
    if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() <= kMaxUnsent) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        QTimer::singleShot(kRefuseLingerMs, socket, [socket] { socket->abort(); });
    } else {
        socket->abort();
        socket->deleteLater();
    }
}

} // namespace km
