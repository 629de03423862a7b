#pragma once
// Where readings go: an MQTT broker named by a URL, and the credentials for it.
//
//   mqtt://HOST[:PORT]/PREFIX    plain TCP, port 1883 by default
//   mqtts://HOST[:PORT]/PREFIX   TLS checked against the system's CA store, port 8883
//
// HOST may be a name, an IPv4 address or an IPv6 address in brackets. PREFIX is
// one or more topic levels ("plant/line3"); wildcards, empty levels and a
// leading '$' (the broker's own topics) are refused. A user name or password in
// the URL is refused: a command line is visible to every user of the machine,
// so credentials come from the environment or a file only.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

namespace km {

struct MqttTarget {
    bool tls = false;
    QString host;
    quint16 port = 0;
    QString prefix;
};

// On failure returns false and sets *error (which never repeats the URL).
bool parseMqttUrl(QStringView url, MqttTarget* target, QString* error);

// One topic level made from outside text (a serial number): '/', '+', '#' and
// control characters become '_'; empty text gives "_".
QString mqttTopicLevel(QStringView text);

struct MqttCredentials {
    QString username;    // empty: anonymous
    QByteArray password; // never printed
};

// KM305_MQTT_USERNAME, and the password from KM305_MQTT_PASSWORD or from the
// first line of the file KM305_MQTT_PASSWORD_FILE names (not both). A password
// without a user name is an error. Error texts never hold the password.
bool mqttCredentialsFromEnvironment(const QProcessEnvironment& env, MqttCredentials* credentials,
                                    QString* error);

} // namespace km
