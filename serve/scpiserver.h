#pragma once
// One meter's TCP port: a raw SCPI socket (one command line after another, answers as lines).
// One client at a time holds the meter; a further connection gets one line naming who holds it
// and is closed. A client that does not read its answers is dropped once kMaxUnsent bytes wait
// for it, so it never holds up the station.

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

#include <functional>

class QTcpSocket;

namespace km {

namespace scpi {
class InstrumentMeter;
}

class ScpiServer : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kMaxUnsent = 64 * 1024;
    // Refused connections still being closed; past this a further one is closed without a word.
    static constexpr int kMaxRefusing = 4;

    // name: how the meter is called in the lines for the user and the refused client.
    ScpiServer(scpi::InstrumentMeter& meter, QString name, QByteArray version, QObject* parent = nullptr);
    ~ScpiServer() override;

    bool listen(const QHostAddress& address, quint16 port, QString* why);
    QString where() const; // "127.0.0.1:5025"
    // No further connections; the client, if any, is told why in one line and closed.
    void close(const QString& why);

private:
    void onNewConnection();
    void adopt(QTcpSocket* socket);
    void refuse(QTcpSocket* socket);
    void drop(const QString& why);

    scpi::InstrumentMeter& m_meter;
    QString m_name;
    QByteArray m_version;
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    QString m_peer;
    int m_refusing = 0;
};

} // namespace km
