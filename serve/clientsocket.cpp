// SPDX-License-Identifier: GPL-3.0-or-later
#include "clientsocket.h"

#include "listenaddress.h"

#include <QHostAddress>
#include <QSocketNotifier>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace km {

namespace {

#ifdef _WIN32
using Length = int;
constexpr int kSendFlags = 0;
bool wouldBlock() {
    // Windows reports socket errors through WSAGetLastError, not errno.
    return WSAGetLastError() == WSAEWOULDBLOCK;
}
bool interrupted() {
    // Failed calls are never retried on this platform.
    return false;
}
void closeSocket(qintptr fd) {
    ::closesocket(SOCKET(fd));
}
void setNonBlocking(qintptr fd) {
    u_long on = 1;
    ::ioctlsocket(SOCKET(fd), FIONBIO, &on);
}
#else
using Length = socklen_t;
// A peer gone must not raise SIGPIPE: the station ends its run on that signal.
constexpr int kSendFlags = MSG_NOSIGNAL;
bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}
bool interrupted() {
    return errno == EINTR;
}
void closeSocket(qintptr fd) {
    ::close(int(fd));
}
void setNonBlocking(qintptr fd) {
    ::fcntl(int(fd), F_SETFL, ::fcntl(int(fd), F_GETFL) | O_NONBLOCK);
}
#endif

// The option value goes as a char pointer, the type Windows' setsockopt takes; the cast of fd
// gives SOCKET there and int elsewhere.
void setOption(qintptr fd, int level, int name) {
    int on = 1;
    ::setsockopt(decltype(::socket(0, 0, 0))(fd), level, name, reinterpret_cast<const char*>(&on), sizeof on);
}

// The peer as ADDR:PORT text, IPv6 in brackets; '?' when getpeername fails.
QString peerOf(qintptr fd) {
    sockaddr_storage address{};
    Length length = sizeof address;
    if (::getpeername(decltype(::socket(0, 0, 0))(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return QStringLiteral("?");
    QHostAddress host(reinterpret_cast<const sockaddr*>(&address));
    quint16 port = 0;
    if (address.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return listenText(host, port);
}

} // namespace

ClientSocket::ClientSocket(qintptr descriptor, QObject* parent) : QObject(parent), m_fd(descriptor) {
    setNonBlocking(m_fd);
    // A peer that vanished without a word (cable, crash) is found by TCP itself in the end.
    setOption(m_fd, SOL_SOCKET, SO_KEEPALIVE);
    // An answer is one small write that a script waits for: out at once, not held for the next ACK.
    setOption(m_fd, IPPROTO_TCP, TCP_NODELAY);
    m_peer = peerOf(m_fd);
    // Both notifiers start off: reading waits for setReading(true), writing for a send that would
    // block.
    m_read = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    m_read->setEnabled(false);
    connect(m_read, &QSocketNotifier::activated, this, [this] {
        // Told once; the reader reads as much as it can take and asks again.
        m_read->setEnabled(false);
        emit readable();
    });
    m_write = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_write->setEnabled(false);
    connect(m_write, &QSocketNotifier::activated, this, &ClientSocket::flush);
}

ClientSocket::~ClientSocket() {
    abort();
}

void ClientSocket::setReading(bool on) {
    m_wantRead = on;
    // The wish is kept, but the notifier stays off once the socket is closed or the peer's input
    // has ended.
    if (m_fd >= 0 && !m_inputEnded) m_read->setEnabled(on);
}

QByteArray ClientSocket::read(qsizetype max) {
    if (m_fd < 0 || m_inputEnded || max <= 0) return {};
    // Room for max bytes, cut down to what recv gave.
    QByteArray bytes(max, Qt::Uninitialized);
    for (;;) {
        const auto n = ::recv(decltype(::socket(0, 0, 0))(m_fd), bytes.data(), int(max), 0);
        if (n > 0) {
            bytes.truncate(qsizetype(n));
            return bytes;
        }
        if (n == 0) {
            // Zero from recv is the peer's FIN: only input ends, the socket stays open and queued
            // answers still go out.
            m_inputEnded = true;
            m_read->setEnabled(false);
            emit inputEnd();
            return {};
        }
        if (interrupted()) continue;
        // Any error but would-block closes the socket and emits gone; either way the caller gets
        // nothing.
        if (!wouldBlock()) fault();
        return {};
    }
}

void ClientSocket::write(const QByteArray& bytes) {
    if (m_fd < 0) return;
    // Sent at once as far as the socket takes it; the rest waits in m_out.
    m_out.append(bytes);
    flush();
}

void ClientSocket::flush() {
    while (m_fd >= 0 && m_outAt < m_out.size()) {
        const auto n = ::send(decltype(::socket(0, 0, 0))(m_fd), m_out.constData() + m_outAt,
                              int(m_out.size() - m_outAt), kSendFlags);
        if (n > 0) {
            m_outAt += qsizetype(n);
            continue;
        }
        if (n < 0 && interrupted()) continue;
        // The kernel buffer is full: the rest stays in m_out from m_outAt, and the write notifier
        // calls flush again when there is room.
        if (n < 0 && wouldBlock()) {
            m_write->setEnabled(true);
            return;
        }
        // Any other result, zero bytes sent included, closes the connection.
        fault();
        return;
    }
    // After abort the buffer is already empty and written is not emitted.
    if (m_fd < 0) return;
    m_write->setEnabled(false);
    m_out.clear();
    m_outAt = 0;
    emit written();
}

bool ClientSocket::goneWithoutInput() const {
    if (m_fd < 0) return true;
    char c;
    const auto n = ::recv(decltype(::socket(0, 0, 0))(m_fd), &c, 1, MSG_PEEK);
    // MSG_PEEK leaves the byte for read; a waiting byte or would-block means the peer may still be
    // there, zero means it closed, any other error that it is gone.
    return n == 0 || (n < 0 && !wouldBlock());
}

void ClientSocket::fault() {
    // The socket is closed before gone is emitted, so open() is already false in its handlers.
    abort();
    emit gone();
}

void ClientSocket::abort() {
    if (m_fd < 0) return;
    // Notifiers go off before the descriptor closes, so none fires for a number the system may
    // reuse; a second call returns at once.
    m_read->setEnabled(false);
    m_write->setEnabled(false);
    closeSocket(m_fd);
    m_fd = -1;
    m_out.clear();
    m_outAt = 0;
}

} // namespace km
