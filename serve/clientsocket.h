// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One accepted TCP connection on its raw socket, watched by the event loop. QTcpSocket closes a
// connection as soon as the peer's FIN comes, so a client that half-closes after its last
// command (nc -N, socat, many scripts) would lose its answers; here the end of the client's
// input is only that, and the answers still go out.

#include <QByteArray>
#include <QObject>
#include <QString>

class QSocketNotifier;

namespace km {

class ClientSocket : public QObject {
    Q_OBJECT
public:
    // Takes the socket; nonblocking from here on.
    explicit ClientSocket(qintptr descriptor, QObject* parent = nullptr);
    ~ClientSocket() override;

    QString peer() const { return m_peer; }
    // Read notifications wanted; off while the reader cannot take more.
    void setReading(bool on);
    // Up to max bytes; empty when none are there yet (or at the end: see inputEnded).
    QByteArray read(qsizetype max);
    bool inputEnded() const { return m_inputEnded; }
    // Queued and sent as the peer takes it.
    void write(const QByteArray& bytes);
    qsizetype unsent() const { return m_out.size() - m_outAt; }
    bool open() const { return m_fd >= 0; }
    // The peer closed without sending anything that waits (looked at without reading).
    bool goneWithoutInput() const;
    // Closed at once; nothing more is sent.
    void abort();

signals:
    void readable();
    void inputEnd(); // the peer sends no more
    void written();  // everything queued went out
    void gone();     // reset, or the socket closed by an error

private:
    void flush();
    void fault();

    qintptr m_fd = -1;
    QString m_peer;
    QSocketNotifier* m_read = nullptr;
    QSocketNotifier* m_write = nullptr;
    QByteArray m_out;
    qsizetype m_outAt = 0;
    bool m_inputEnded = false;
    bool m_wantRead = false;
};

} // namespace km
