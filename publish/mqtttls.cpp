// SPDX-License-Identifier: GPL-3.0-or-later
#include "mqtttls.h"

#include <QFile>

#include <arpa/inet.h>
#include <ctime>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace km {

namespace {

// A missing or unreadable time yields words instead of a failure, because the text only ever goes
// into an error message.
QString timeText(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return QStringLiteral("an unreadable date");
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return QString::fromLatin1(buf);
}

QString commonName(X509* cert) {
    char buf[256] = {};
    // Returns the length of the text, or a negative value when there is no CN. An absent or empty
    // CN gives an empty QString, and a longer CN is cut at the buffer's size.
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
    return n > 0 ? QString::fromUtf8(buf, n) : QString();
}

// The names and addresses a certificate is for: its subjectAltName entries, or its CN.
QStringList certificateNames(X509* cert) {
    QStringList names;
    // With no subjectAltName extension this returns null, so the loop does nothing and the free
    // below gets null.
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
        // Only DNS and IP entries are listed; other kinds of name are skipped.
        if (name->type == GEN_DNS) {
            names << QString::fromLatin1(
                reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                ASN1_STRING_length(name->d.dNSName));
        } else if (name->type == GEN_IPADD) {
            const int len = ASN1_STRING_length(name->d.iPAddress);
            char text[INET6_ADDRSTRLEN] = {};
            // IP entries are 4 bytes for IPv4 and 16 for IPv6. An entry of any other length is
            // skipped rather than printed.
            if ((len == 4 || len == 16) &&
                inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text,
                          sizeof text))
                names << QString::fromLatin1(text);
        }
    }
    GENERAL_NAMES_free(sans);
    // The CN is used only when no DNS or IP entry was found.
    if (names.isEmpty()) {
        const QString cn = commonName(cert);
        if (!cn.isEmpty()) names << cn;
    }
    return names;
}

bool isAddress(const QString& host) {
    unsigned char buf[16];
    const QByteArray h = host.toLatin1();
    // Decides in init whether the host is compared with the certificate as an IP address or as a
    // name.
    return inet_pton(AF_INET, h.constData(), buf) == 1 || inet_pton(AF_INET6, h.constData(), buf) == 1;
}

QString openSslError() {
    // Takes the earliest queued error and clears the rest, so a later call never reports an error
    // left over from an earlier one.
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    // With nothing queued, the text assumes a certificate load came up empty.
    if (!e) return QStringLiteral("no certificate in it");
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return QString::fromLatin1(buf);
}

} // namespace

MqttTls::~MqttTls() {
    // Also called when init never ran or failed after its first step; m_ctx is then null or partly
    // set up.
    SSL_CTX_free(m_ctx);
}

bool MqttTls::init(const QString& host, quint16 port, const QString& caFile, QString* error) {
    // The host, port and file are stored before anything can fail, so failure() and verifyCallback
    // can name them.
    m_host = host;
    m_port = port;
    m_caFile = caFile;
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx) return fail(QStringLiteral("cannot make a TLS context: %1").arg(openSslError()));
    // Versions below TLS 1.2 are refused, and compression is turned off.
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(m_ctx, SSL_OP_NO_COMPRESSION);
    if (caFile.isEmpty()) {
        if (SSL_CTX_set_default_verify_paths(m_ctx) != 1)
            return fail(QStringLiteral("cannot load the system's CA store: %1").arg(openSslError()));
    } else {
        QString why;
        // Checked first, so a file with no certificate gets its own message rather than an OpenSSL
        // error string.
        if (!mqttCaFileUsable(caFile, &why)) return fail(why);
        if (SSL_CTX_load_verify_file(m_ctx, QFile::encodeName(caFile).constData()) != 1)
            return fail(
                QStringLiteral("cannot load the CA certificates in %1: %2").arg(caFile, openSslError()));
    }
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(m_ctx);
    const QByteArray h = host.toUtf8();
    // An IP literal is matched against the certificate's IP entries; any other host is matched
    // against its DNS names.
    const int ok = isAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, h.constData())
                                   : X509_VERIFY_PARAM_set1_host(param, h.constData(), size_t(h.size()));
    if (ok != 1) return fail(QStringLiteral("cannot check the broker's certificate against %1").arg(host));
    // A wildcard may only stand as a whole label, so "*.example.com" can match but
    // "b*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // With SSL_VERIFY_PEER a failed check ends the handshake. The callback only notes the reason
    // and returns OpenSSL's verdict unchanged.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, &MqttTls::verifyCallback);
    // Both callbacks reach this object through the context, so the MqttTls must outlive every
    // connection that uses it.
    SSL_CTX_set_app_data(m_ctx, this);
    SSL_CTX_set_msg_callback(m_ctx, &MqttTls::messageCallback);
    SSL_CTX_set_msg_callback_arg(m_ctx, this);
    return true;
}

void MqttTls::beginAttempt() {
    // The notes are reset for each attempt. Without this, flags left by an earlier attempt could
    // make a later refused connection look like NoTls.
    m_helloSent = m_serverSpoke = false;
    m_failure = MqttTlsFailure::None;
    m_failureText.clear();
}

MqttTlsFailure MqttTls::failure(QString* text) const {
    // A certificate verdict takes precedence over the NoTls guess.
    if (m_failure != MqttTlsFailure::None) {
        if (text) *text = m_failureText;
        return m_failure;
    }
    // A plain MQTT listener reads our ClientHello as a bad packet and hangs up.
    if (m_helloSent && !m_serverSpoke) {
        if (text)
            *text = QStringLiteral("no TLS on port %1 of %2 (a plain mqtt:// port?)").arg(m_port).arg(m_host);
        return MqttTlsFailure::NoTls;
    }
    // A connection refused before our hello leaves both flags false, and that counts as a broker
    // that is only away.
    return MqttTlsFailure::None;
}

int MqttTls::verifyCallback(int ok, X509_STORE_CTX* store) {
    // Finds the SSL through OpenSSL's standard ex-data index, then this object through the
    // context's app data.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<MqttTls*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
    if (!self) return ok;
    // A certificate reaching verification means the server answered with TLS.
    self->m_serverSpoke = true;
    // This runs once per certificate of the chain. Only the first failure of an attempt is
    // recorded, so a later error at another depth does not replace it.
    if (ok || self->m_failure != MqttTlsFailure::None) return ok;
    const int error = X509_STORE_CTX_get_error(store);
    const int depth = X509_STORE_CTX_get_error_depth(store);
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    // Depth 0 is the broker's own certificate; a failure deeper in the chain names the CA by its
    // CN.
    const QString whose = depth == 0 || !cert
                              ? QStringLiteral("the broker's certificate")
                              : QStringLiteral("the broker's CA certificate \"%1\"").arg(commonName(cert));
    switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        // Every problem with the trust chain, including self-signed certificates, falls under
        // Untrusted. The text names the CA file when one was given.
        self->m_failure = MqttTlsFailure::Untrusted;
        self->m_failureText =
            self->m_caFile.isEmpty()
                ? QStringLiteral("the broker's certificate is not signed by a trusted CA")
                : QStringLiteral("the broker's certificate is not signed by a CA in %1").arg(self->m_caFile);
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        self->m_failure = MqttTlsFailure::Expired;
        self->m_failureText =
            QStringLiteral("%1 expired on %2").arg(whose, timeText(X509_get0_notAfter(cert)));
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        self->m_failure = MqttTlsFailure::NotYetValid;
        self->m_failureText = QStringLiteral("%1 is not valid before %2 (is this machine's clock right?)")
                                  .arg(whose, timeText(X509_get0_notBefore(cert)));
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
        const QStringList names = cert ? certificateNames(cert) : QStringList();
        self->m_failure = MqttTlsFailure::WrongHost;
        self->m_failureText =
            QStringLiteral("the broker's certificate is for %1, not %2")
                .arg(names.isEmpty() ? QStringLiteral("no name") : names.join(QStringLiteral(", ")),
                     self->m_host);
        break;
    }
    default:
        // Any other code keeps OpenSSL's own description.
        self->m_failure = MqttTlsFailure::Refused;
        self->m_failureText = QStringLiteral("%1 was refused: %2")
                                  .arg(whose, QString::fromLatin1(X509_verify_cert_error_string(error)));
        break;
    }
    // Returning ok, which is 0 here, keeps the failure, so the handshake stops.
    return ok;
}

void MqttTls::messageCallback(int write, int, int contentType, const void*, size_t, SSL*, void* arg) {
    // Only handshake records count; alerts and application data are ignored.
    if (contentType != SSL3_RT_HANDSHAKE) return;
    auto* self = static_cast<MqttTls*>(arg);
    // The first handshake message written is our ClientHello; any handshake message read means the
    // server speaks TLS.
    if (write)
        self->m_helloSent = true;
    else
        self->m_serverSpoke = true;
}

bool mqttCaFileUsable(const QString& file, QString* error) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = QStringLiteral("cannot read %1: %2").arg(file, f.errorString());
        return false;
    }
    // A bundle of a few hundred CAs is well under this.
    const QByteArray pem = f.read(16 * 1024 * 1024);
    // At most 16 MiB is read, so only that much of a larger file is examined.
    BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    const bool ok = cert != nullptr;
    X509_free(cert);
    BIO_free(bio);
    // Clears the errors left by a failed PEM read, so a later openSslError does not report them.
    ERR_clear_error();
    if (!ok && error) *error = QStringLiteral("%1 holds no PEM certificate").arg(file);
    return ok;
}

} // namespace km
