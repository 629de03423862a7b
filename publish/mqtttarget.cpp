#include "mqtttarget.h"

#include <QFile>
#include <QUrl>

namespace km {

namespace {

bool failWith(QString* error, const QString& why) {
    if (error) *error = why;
    return false;
}

} // namespace

bool parseMqttUrl(QStringView text, MqttTarget* target, QString* error) {
    const QUrl url(text.toString().trimmed(), QUrl::StrictMode);
    if (!url.isValid())
        return failWith(error, QStringLiteral("not a valid URL (expected mqtt://HOST[:PORT]/PREFIX)"));
    const QString scheme = url.scheme().toLower();
    if (scheme != u"mqtt" && scheme != u"mqtts")
        return failWith(error, QStringLiteral("the URL must start with mqtt:// or mqtts://"));
    if (!url.userInfo().isEmpty() || text.contains(u'@'))
        return failWith(error,
                        QStringLiteral("no user name or password in the URL: set KM305_MQTT_USERNAME and "
                                       "KM305_MQTT_PASSWORD or KM305_MQTT_PASSWORD_FILE instead"));
    if (url.host().isEmpty()) return failWith(error, QStringLiteral("the URL names no broker host"));
    if (url.hasQuery() || url.hasFragment())
        return failWith(error, QStringLiteral("the URL may not have a query or fragment"));
    const int port = url.port(-1);
    if (port == 0) return failWith(error, QStringLiteral("port 0 is not a broker's port"));

    QString prefix = url.path(QUrl::FullyDecoded);
    if (prefix.startsWith(u'/')) prefix.remove(0, 1);
    if (prefix.isEmpty())
        return failWith(error, QStringLiteral("the URL needs a topic prefix: mqtt://HOST[:PORT]/PREFIX"));
    if (prefix.startsWith(u'$'))
        return failWith(error, QStringLiteral("topics starting with '$' belong to the broker"));
    for (const QStringView level : QStringView(prefix).split(u'/')) {
        if (level.isEmpty()) return failWith(error, QStringLiteral("the topic prefix has an empty level"));
        for (const QChar c : level)
            if (c == u'+' || c == u'#' || c.unicode() < 0x20 || c.unicode() == 0x7f)
                return failWith(
                    error, QStringLiteral("the topic prefix may not hold wildcards or control characters"));
    }

    MqttTarget t;
    t.tls = scheme == u"mqtts";
    t.host = url.host();
    t.port = port > 0 ? quint16(port) : (t.tls ? 8883 : 1883);
    t.prefix = prefix;
    *target = t;
    return true;
}

QString mqttTopicLevel(QStringView text) {
    if (text.isEmpty()) return QStringLiteral("_");
    QString out = text.toString();
    for (QChar& c : out)
        if (c == u'/' || c == u'+' || c == u'#' || c.unicode() < 0x20 || c.unicode() == 0x7f) c = u'_';
    return out;
}

bool mqttCredentialsFromEnvironment(const QProcessEnvironment& env, MqttCredentials* credentials,
                                    QString* error) {
    MqttCredentials c;
    c.username = env.value(QStringLiteral("KM305_MQTT_USERNAME"));
    const bool inline_ = env.contains(QStringLiteral("KM305_MQTT_PASSWORD"));
    const QString file = env.value(QStringLiteral("KM305_MQTT_PASSWORD_FILE"));
    if (inline_ && !file.isEmpty())
        return failWith(error,
                        QStringLiteral("set KM305_MQTT_PASSWORD or KM305_MQTT_PASSWORD_FILE, not both"));
    if (inline_) c.password = env.value(QStringLiteral("KM305_MQTT_PASSWORD")).toUtf8();
    if (!file.isEmpty()) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return failWith(
                error, QStringLiteral("cannot read the password file %1: %2").arg(file, f.errorString()));
        // A password is one line; a bounded read keeps a wrong path (a device, a huge file) harmless.
        QByteArray line = f.read(4096);
        if (const qsizetype nl = line.indexOf('\n'); nl >= 0) line.truncate(nl);
        if (line.endsWith('\r')) line.chop(1);
        c.password = line;
    }
    if ((inline_ || !file.isEmpty()) && c.username.isEmpty())
        return failWith(error, QStringLiteral("a password needs KM305_MQTT_USERNAME as well"));
    *credentials = c;
    return true;
}

} // namespace km
