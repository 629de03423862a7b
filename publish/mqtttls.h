// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The TLS side of one broker connection: an OpenSSL context that trusts the
// system's CA store (which honours SSL_CERT_FILE and SSL_CERT_DIR) or one PEM
// bundle, checks the broker's name or address against its certificate, and
// notes why a handshake failed, so that a broker that will never be trusted is
// told apart from one that is only away.
//
// libmosquitto runs the handshake with this context (MOSQ_OPT_SSL_CTX); the
// notes are made by OpenSSL's callbacks on the publisher's network thread and
// read there too.

#include <QString>

struct ssl_ctx_st;
struct x509_store_ctx_st;
struct ssl_st;

namespace km {

enum class MqttTlsFailure {
    None,        // nothing a retry would not mend
    Untrusted,   // no trusted CA signed it
    Expired,     // a certificate of the chain ran out
    NotYetValid, // a certificate of the chain is not valid yet
    WrongHost,   // it is for another name or address
    Refused,     // any other check failed
    NoTls,       // the port answered, but not with TLS
};

class MqttTls {
public:
    MqttTls() = default;
    ~MqttTls();
    MqttTls(const MqttTls&) = delete;
    MqttTls& operator=(const MqttTls&) = delete;

    // caFile empty: the system's store. False with *error when the context cannot
    // be made or the file holds no certificate.
    bool init(const QString& host, quint16 port, const QString& caFile, QString* error);
    ssl_ctx_st* context() const { return m_ctx; }

    // Before each connection attempt.
    void beginAttempt();
    // After an attempt that failed: what the handshake showed, and in words.
    MqttTlsFailure failure(QString* text) const;

private:
    static int verifyCallback(int ok, x509_store_ctx_st* store);
    static void messageCallback(int write, int version, int contentType, const void* buf, size_t len,
                                ssl_st* ssl, void* arg);

    ssl_ctx_st* m_ctx = nullptr;
    QString m_host;
    quint16 m_port = 0;
    QString m_caFile;
    // Network thread only, apart from init.
    bool m_helloSent = false;   // our ClientHello went out whole: the port took a connection
    bool m_serverSpoke = false; // a TLS handshake message came back
    MqttTlsFailure m_failure = MqttTlsFailure::None;
    QString m_failureText;
};

// Whether FILE holds at least one PEM certificate; *error says why not.
bool mqttCaFileUsable(const QString& file, QString* error);

} // namespace km
