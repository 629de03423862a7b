// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One meter's TCP port: a raw SCPI socket (one command line after another, answers as lines).
// One client at a time holds the meter; further ones wait, unanswered, and are served in turn
// (a VISA client sees a timeout, never a text it could take for an answer). A client's input is
// read only while its answers are taken and its commands run, so neither its memory nor its
// pace reaches the station: a client that floods and does not read is slowed by TCP itself.

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <memory>

namespace km {

namespace scpi {
class Instrument;
class InstrumentMeter;
} // namespace scpi

class ClientSocket;

class ScpiServer : public QObject {
    Q_OBJECT
public:
    // Unsent answers past this: no further line is run until the client takes them.
    static constexpr qsizetype kMaxUnsent = 64 * 1024;
    // Received bytes not yet run past this: the client's socket is not read.
    static constexpr qsizetype kMaxBuffered = 8 * 1024;
    // Clients waiting for the holder; a further one is closed without a word.
    static constexpr int kMaxWaiting = 4;
    static constexpr int kDefaultClientTimeoutMs = 60000;

    // name: how the meter is called in the lines for the user. clientTimeoutMs: a holder that
    // sends no whole command for that long is let go (0: never).
    ScpiServer(scpi::InstrumentMeter& meter, QString name, QByteArray version,
               int clientTimeoutMs = kDefaultClientTimeoutMs, QObject* parent = nullptr);
    ~ScpiServer() override;

    bool listen(const QHostAddress& address, quint16 port, QString* why);
    QString where() const; // "127.0.0.1:5025"
    quint16 port() const;
    // The meter came back under another path.
    void setName(QString name) { m_name = std::move(name); }
    // No further connections; the clients are closed.
    void close(const QString& why);

private:
    class Listener;
    void onIncoming(qintptr descriptor);
    void adopt(ClientSocket* socket);
    void pull();
    void flow();
    void finishIfDone();
    void release(const QString& why);
    void serveNext();
    void pruneWaiting();

    scpi::InstrumentMeter& m_meter;
    QString m_name;
    QByteArray m_version;
    int m_clientTimeoutMs;
    std::unique_ptr<Listener> m_server;
    QPointer<ClientSocket> m_client;
    QPointer<scpi::Instrument> m_instrument;
    std::deque<QPointer<ClientSocket>> m_waiting;
    QTimer m_idle;
    bool m_pulling = false;
};

} // namespace km
