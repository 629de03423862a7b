// SPDX-License-Identifier: GPL-3.0-or-later
#include "scpiserver.h"

#include "clientsocket.h"
#include "instrument.h"
#include "listenaddress.h"
#include "station.h"

#include <QTcpServer>

#include <functional>

namespace km {

namespace {

// Read at a time from a client: a few lines.
constexpr qsizetype kReadChunk = 4096;

} // namespace

// Hands each accepted connection over as a bare socket (see ClientSocket for why).
class ScpiServer::Listener : public QTcpServer {
public:
    // The listener keeps only this callback; each accepted descriptor goes to it as it is, with no
    // socket object made around it.
    explicit Listener(std::function<void(qintptr)> take) : m_take(std::move(take)) {}

protected:
    // Overriding incomingConnection means QTcpServer creates no QTcpSocket and queues nothing for
    // nextPendingConnection, so the raw descriptor goes straight to onIncoming.
    void incomingConnection(qintptr descriptor) override { m_take(descriptor); }

private:
    std::function<void(qintptr)> m_take;
};

// onIncoming can only run after listen() succeeds, by which time every member the callback reaches
// has been built.
ScpiServer::ScpiServer(scpi::InstrumentMeter& meter, QString name, QByteArray version, int clientTimeoutMs,
                       QObject* parent)
    : QObject(parent), m_meter(meter), m_name(std::move(name)), m_version(std::move(version)),
      m_clientTimeoutMs(clientTimeoutMs),
      m_server(std::make_unique<Listener>([this](qintptr descriptor) { onIncoming(descriptor); })) {
    // Single-shot, and restarted by every whole command line, so it fires only after
    // clientTimeoutMs of silence from the holder; with the default 60000 the message reads "60 s".
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, [this] {
        // Only a current holder is let go here; clients waiting in m_waiting are never timed out.
        if (m_client)
            release(QStringLiteral("%1 sent no command for %2 s; let go of %3")
                        .arg(m_client->peer())
                        .arg(m_clientTimeoutMs / 1000.0)
                        .arg(m_name));
    });
}

// Disconnecting first keeps the holder's signals from reaching release(), pull() or flow() while
// it is being deleted.
ScpiServer::~ScpiServer() {
    // The sockets and their instruments go first: the instruments use the meter.
    if (m_client) m_client->disconnect(this);
    delete m_client;
    // Entries whose socket is already destroyed are null QPointers, and deleting null does
    // nothing.
    for (const QPointer<ClientSocket>& s : m_waiting)
        delete s;
}

// why is written only on failure, so the caller must pass a non-null pointer.
bool ScpiServer::listen(const QHostAddress& address, quint16 port, QString* why) {
    if (m_server->listen(address, port)) return true;
    *why = QStringLiteral("cannot listen on %1: %2").arg(listenText(address, port), m_server->errorString());
    return false;
}

// Reports the address and port actually bound, so after listening on port 0 it shows the port the
// system chose.
QString ScpiServer::where() const {
    return listenText(m_server->serverAddress(), m_server->serverPort());
}

quint16 ScpiServer::port() const {
    return m_server->serverPort();
}

void ScpiServer::close(const QString& why) {
    m_server->close();
    for (const QPointer<ClientSocket>& s : m_waiting)
        delete s;
    // m_waiting is emptied before the holder is released, so the serveNext() inside release()
    // finds nobody to adopt; an empty why releases the holder without a message.
    m_waiting.clear();
    if (m_client) release(why.isEmpty() ? QString() : QStringLiteral("%1: %2").arg(m_client->peer(), why));
}

// The socket is parented to the server, so any that is not deleted explicitly goes with it.
void ScpiServer::onIncoming(qintptr descriptor) {
    auto* socket = new ClientSocket(descriptor, this);
    if (!m_client) {
        adopt(socket);
        return;
    }
    // Pruning first keeps dead waiters from counting against kMaxWaiting: with 4 queued and one of
    // them gone, the newcomer becomes the fourth instead of being closed.
    pruneWaiting();
    if (int(m_waiting.size()) >= kMaxWaiting) {
        tellUser(QStringLiteral("%1 closed: %2 is held by %3 and %4 wait for it")
                     .arg(socket->peer(), m_name, m_client->peer())
                     .arg(kMaxWaiting));
        delete socket;
        return;
    }
    m_waiting.push_back(socket);
    tellUser(QStringLiteral("%1 waits for %2, held by %3").arg(socket->peer(), m_name, m_client->peer()));
}

void ScpiServer::pruneWaiting() {
    std::erase_if(m_waiting, [](const QPointer<ClientSocket>& s) {
        if (s && !s->goneWithoutInput()) return false;
        delete s;
        return true;
    });
}

// Every connection here targets this, so release()'s disconnect(this) cuts them all at once; the
// Instrument is parented to the socket and goes when the socket is deleted.
void ScpiServer::adopt(ClientSocket* socket) {
    m_client = socket;
    auto* instrument = new scpi::Instrument(m_meter, m_version, socket);
    m_instrument = instrument;
    connect(instrument, &scpi::Instrument::answer, this, [this, socket](const QByteArray& line) {
        socket->write(line);
        // Once more than kMaxUnsent (65536 bytes) waits to be sent, no further line runs; flow()
        // lifts the pause when written reports the queue shrinking.
        if (socket->unsent() > kMaxUnsent && m_instrument) m_instrument->setPaused(true);
    });
    connect(instrument, &scpi::Instrument::lineReceived, this, [this] {
        if (m_clientTimeoutMs > 0) m_idle.start(m_clientTimeoutMs);
    });
    connect(instrument, &scpi::Instrument::lineDone, this, [this] {
        // A finished line may leave room for more input, and may have been the last thing the
        // holder was waiting on.
        pull();
        finishIfDone();
    });
    connect(socket, &ClientSocket::readable, this, &ScpiServer::pull);
    // The client closed its sending side: lines already received still run, and release waits
    // until finishIfDone sees every answer sent.
    connect(socket, &ClientSocket::inputEnd, this, [this] {
        if (m_instrument) m_instrument->endOfInput();
        finishIfDone();
    });
    connect(socket, &ClientSocket::written, this, [this] {
        flow();
        finishIfDone();
    });
    connect(socket, &ClientSocket::gone, this,
            [this, socket] { release(QStringLiteral("%1 left %2").arg(socket->peer(), m_name)); });
    tellUser(QStringLiteral("%1 holds %2").arg(socket->peer(), m_name));
    // Also reads whatever a waiter sent while it sat in the queue.
    if (m_clientTimeoutMs > 0) m_idle.start(m_clientTimeoutMs);
    pull();
}

// With 71680 bytes unsent the instrument stays paused; once the queue falls to 61440 it resumes
// and reading starts again.
void ScpiServer::flow() {
    if (!m_client || !m_instrument) return;
    m_instrument->setPaused(m_client->unsent() > kMaxUnsent);
    pull();
}

void ScpiServer::pull() {
    // Lines run while reading may answer and call back here: one loop at a time.
    if (m_pulling || !m_client || !m_instrument) return;
    m_pulling = true;
    // Local copies: receive() may release this client and adopt the next one, which changes the
    // members, so the loop keeps checking the pair it started with.
    QPointer<ClientSocket> socket = m_client;
    QPointer<scpi::Instrument> instrument = m_instrument;
    auto room = [&] {
        return socket && instrument && socket->open() && !socket->inputEnded() &&
               instrument->buffered() < kMaxBuffered && socket->unsent() <= kMaxUnsent;
    };
    while (room()) {
        const QByteArray bytes = socket->read(kReadChunk);
        if (bytes.isEmpty()) break;
        instrument->receive(bytes);
    }
    // Reading stays switched on only while more can be taken; otherwise the kernel buffer fills
    // and TCP slows the sender until lineDone or written calls pull again.
    if (socket) socket->setReading(room());
    m_pulling = false;
    // The client left while being read and the next one took its place: read that one now.
    if (m_client && m_client != socket) pull();
}

// A holder is done only when its input has ended, no line is still running and unsent is zero; it
// is then released like one that left.
void ScpiServer::finishIfDone() {
    if (!m_client || !m_instrument) return;
    if (m_client->inputEnded() && !m_instrument->busy() && m_client->unsent() == 0)
        release(QStringLiteral("%1 left %2").arg(m_client->peer(), m_name));
}

void ScpiServer::release(const QString& why) {
    ClientSocket* socket = m_client;
    if (!socket) return;
    if (m_instrument) m_instrument->disconnect(this);
    // The members are cleared before the socket is aborted, so anything the abort sets off finds
    // no holder to act on.
    m_client = nullptr;
    m_instrument = nullptr;
    m_idle.stop();
    socket->disconnect(this);
    if (!why.isEmpty()) tellUser(why);
    // Not now: its instrument may be in the middle of answering.
    socket->abort();
    socket->deleteLater();
    // Called last, so the next waiter is adopted only after the old holder is fully detached.
    serveNext();
}

// Waiters that are destroyed or left before sending anything are discarded; the first live one is
// adopted, and the rest keep their place in the queue.
void ScpiServer::serveNext() {
    while (!m_waiting.empty()) {
        QPointer<ClientSocket> next = m_waiting.front();
        m_waiting.pop_front();
        if (!next) continue;
        if (next->goneWithoutInput()) {
            delete next;
            continue;
        }
        adopt(next);
        return;
    }
}

} // namespace km
