// SPDX-License-Identifier: GPL-3.0-or-later
#include "mqtttarget.h"

#include <QFile>
#include <QStringDecoder>
#include <QUrl>

#include <mosquitto.h>

namespace km {

namespace {

// Sets *error only when the caller passed a place for it, and always returns false, so each check
// below can end with a single `return failWith(...)`.
bool failWith(QString* error, const QString& why) {
    if (error) *error = why;
    return false;
}

// Calls f(codePoint, index) for each code point; a lone surrogate comes as itself.
template <typename F> void forEachCodePoint(QStringView text, F f) {
    // Walks the UTF-16 units. A high surrogate followed by a low one is joined into one code
    // point, and the index skips the second unit, so f sees each character once with the index of
    // its first unit. For example, "a" followed by an emoji gives (0x61, 0) and then (the emoji,
    // 1).
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            f(QChar::surrogateToUcs4(c, text[i + 1]), i);
            ++i;
        } else {
            // A surrogate without its partner is passed on as its own value, so
            // mqttTopicCharAllowed can refuse it by name.
            f(char32_t(c.unicode()), i);
        }
    }
}

QString codePointName(char32_t c) {
    // Prints upper-case hex padded to at least four digits, so 0x85 becomes "U+0085" and a
    // five-digit code point keeps all five digits.
    return QStringLiteral("U+") + QString::number(uint(c), 16).rightJustified(4, u'0').toUpper();
}

// The authority of "scheme://authority/...", as typed.
QStringView authorityOf(QStringView url) {
    // Without "://" there is no authority and the view comes back empty, so the '@' and ':' checks
    // pass and QUrl judges the text alone.
    const qsizetype start = url.indexOf(u"://");
    if (start < 0) return {};
    QStringView rest = url.mid(start + 3);
    qsizetype end = rest.size();
    for (const QChar stop : {u'/', u'?', u'#'})
        if (const qsizetype at = rest.indexOf(stop); at >= 0) end = std::min(end, at);
    return rest.left(end);
}

} // namespace

bool mqttTopicCharAllowed(char32_t c) {
    // Refuses the C0 controls, DEL and the C1 controls.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    if (c >= 0xd800 && c <= 0xdfff) return false;
    if (c >= 0xfdd0 && c <= 0xfdef) return false;
    // The mask matches the last two code points of every plane: 0xFFFE, 0x1FFFF and 0x10FFFE all
    // come out as 0xfffe.
    if ((c & 0xfffe) == 0xfffe) return false;
    return c <= 0x10ffff;
}

bool parseMqttUrl(QStringView text, MqttTarget* target, QString* error) {
    // Only blanks a copy and paste may add: U+0085 and its kind must reach the topic check.
    QStringView typedView = text;
    while (!typedView.isEmpty() && (typedView.front() == u' ' || typedView.front() == u'\t'))
        typedView = typedView.mid(1);
    while (!typedView.isEmpty() && (typedView.back() == u' ' || typedView.back() == u'\t'))
        typedView.chop(1);
    const QString typed = typedView.toString();
    // Before QUrl, which reads "user@" and an empty port its own lenient way.
    const QStringView authority = authorityOf(typed);
    if (authority.contains(u'@'))
        return failWith(error,
                        QStringLiteral("no user name or password in the URL: set KM305_MQTT_USERNAME and "
                                       "KM305_MQTT_PASSWORD or KM305_MQTT_PASSWORD_FILE instead"));
    if (authority.endsWith(u':'))
        return failWith(error, QStringLiteral("the URL has a ':' after the host but no port"));
    const QUrl url(typed, QUrl::StrictMode);
    if (!url.isValid())
        return failWith(error, QStringLiteral("not a valid URL (expected mqtt://HOST[:PORT]/PREFIX)"));
    const QString scheme = url.scheme().toLower();
    if (scheme != u"mqtt" && scheme != u"mqtts")
        return failWith(error, QStringLiteral("the URL must start with mqtt:// or mqtts://"));
    if (!url.userInfo().isEmpty())
        return failWith(error,
                        QStringLiteral("no user name or password in the URL: set KM305_MQTT_USERNAME and "
                                       "KM305_MQTT_PASSWORD or KM305_MQTT_PASSWORD_FILE instead"));
    if (url.host().isEmpty()) return failWith(error, QStringLiteral("the URL names no broker host"));
    if (url.hasQuery() || url.hasFragment())
        return failWith(error, QStringLiteral("the URL may not have a query or fragment"));
    // port(-1) gives -1 when the URL names no port, so 0 can only come from an explicit ":0".
    const int port = url.port(-1);
    if (port == 0) return failWith(error, QStringLiteral("port 0 is not a broker's port"));

    // Decoded here rather than by QUrl, which turns a noncharacter's bytes into U+FFFD.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The path is taken fully encoded and decoded as one byte array. A percent-encoded
    // noncharacter therefore reaches the character check below as itself and is refused by its
    // code point.
    QString prefix = utf8(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
    // The Stateless decoder reports a broken sequence through hasError, and carries nothing into a
    // later call.
    if (utf8.hasError()) return failWith(error, QStringLiteral("the topic prefix is not valid UTF-8"));
    if (prefix.startsWith(u'/')) prefix.remove(0, 1);
    if (prefix.isEmpty())
        return failWith(error, QStringLiteral("the URL needs a topic prefix: mqtt://HOST[:PORT]/PREFIX"));
    if (prefix.startsWith(u'$'))
        return failWith(error, QStringLiteral("topics starting with '$' belong to the broker"));
    // A trailing slash is refused as well: "plant/" splits into "plant" and "".
    for (const QStringView level : QStringView(prefix).split(u'/'))
        if (level.isEmpty()) return failWith(error, QStringLiteral("the topic prefix has an empty level"));
    QString bad;
    forEachCodePoint(prefix, [&](char32_t c, qsizetype) {
        // Once one character is found bad, the rest are skipped, so only the first is reported.
        if (!bad.isEmpty()) return;
        if (c == u'+' || c == u'#')
            bad = QStringLiteral("the topic prefix may not hold the wildcards '+' and '#'");
        else if (!mqttTopicCharAllowed(c))
            bad = QStringLiteral("the topic prefix holds %1, which MQTT does not allow in a topic")
                      .arg(codePointName(c));
    });
    if (!bad.isEmpty()) return failWith(error, bad);

    MqttTarget t;
    t.tls = scheme == u"mqtts";
    t.host = url.host();
    // Without a port in the URL, mqtt uses 1883 and mqtts uses 8883.
    t.port = port > 0 ? quint16(port) : (t.tls ? 8883 : 1883);
    t.prefix = prefix;
    // The longest topic this prefix makes with the shortest meter level.
    QString reading, status;
    // The topics are only checked and then thrown away. *target is written only after every check
    // has passed.
    if (!mqttMeterTopics(t, u"_", &reading, &status, error)) return false;
    *target = t;
    return true;
}

QString mqttTopicLevel(QStringView text) {
    // Empty text still gives a level, so a topic never has an empty level between the prefix and
    // its leaf.
    if (text.isEmpty()) return QStringLiteral("_");
    QString out;
    out.reserve(text.size());
    // Replacement works per code point: "a/b" gives "a_b", and a surrogate pair stays one
    // character or becomes one '_'.
    forEachCodePoint(text, [&](char32_t c, qsizetype) {
        if (c == u'/' || c == u'+' || c == u'#' || !mqttTopicCharAllowed(c))
            out += u'_';
        else
            out += QString::fromUcs4(&c, 1);
    });
    return out;
}

bool mqttMeterTopics(const MqttTarget& target, QStringView meterLevel, QString* readingTopic,
                     QString* statusTopic, QString* error) {
    const QString base = target.prefix + u'/' + meterLevel.toString() + u'/';
    const QString reading = base + QStringLiteral("reading");
    const QString status = base + QStringLiteral("status");
    for (const QString& topic : {reading, status}) {
        const QByteArray utf8 = topic.toUtf8();
        // The length is counted in UTF-8 bytes, the unit MQTT's 16-bit length field counts in. A
        // prefix of 30000 three-byte characters fails here even though its QString holds only
        // 30000 units.
        if (utf8.size() > 65535)
            return failWith(
                error,
                QStringLiteral("the topic %1... is longer than MQTT's 65535 bytes").arg(topic.left(40)));
        // libmosquitto's own rules, the ones a publish is held to.
        if (mosquitto_validate_utf8(utf8.constData(), int(utf8.size())) != MOSQ_ERR_SUCCESS ||
            mosquitto_pub_topic_check(utf8.constData()) != MOSQ_ERR_SUCCESS)
            return failWith(error, QStringLiteral("%1 is not a topic MQTT allows").arg(topic));
    }
    *readingTopic = reading;
    *statusTopic = status;
    return true;
}

bool mqttCredentialsFromEnvironment(const QProcessEnvironment& env, MqttCredentials* credentials,
                                    QString* error) {
    MqttCredentials c;
    // An absent variable gives an empty user name, which means anonymous.
    c.username = env.value(QStringLiteral("KM305_MQTT_USERNAME"));
    // This uses contains() rather than a non-empty value, so a password variable that is set but
    // empty still counts as a password and then needs a user name.
    const bool inlinePassword = env.contains(QStringLiteral("KM305_MQTT_PASSWORD"));
    const QString file = env.value(QStringLiteral("KM305_MQTT_PASSWORD_FILE"));
    // An empty KM305_MQTT_PASSWORD_FILE counts as unset.
    if (inlinePassword && !file.isEmpty())
        return failWith(error,
                        QStringLiteral("set KM305_MQTT_PASSWORD or KM305_MQTT_PASSWORD_FILE, not both"));
    if (inlinePassword) c.password = env.value(QStringLiteral("KM305_MQTT_PASSWORD")).toUtf8();
    if (!file.isEmpty()) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return failWith(
                error, QStringLiteral("cannot read the password file %1: %2").arg(file, f.errorString()));
        // A password is one line; a bounded read keeps a wrong path (a device, a huge file) harmless.
        QByteArray line = f.read(4096);
        // Only the first line is kept, and a CRLF ending loses its '\r' too. A file without a
        // newline is used whole, up to the 4096 bytes read.
        if (const qsizetype nl = line.indexOf('\n'); nl >= 0) line.truncate(nl);
        if (line.endsWith('\r')) line.chop(1);
        c.password = line;
    }
    if ((inlinePassword || !file.isEmpty()) && c.username.isEmpty())
        return failWith(error, QStringLiteral("a password needs KM305_MQTT_USERNAME as well"));
    *credentials = c;
    return true;
}

} // namespace km
