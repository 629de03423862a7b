// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Where readings go: an MQTT broker named by a URL, and the credentials for it.
//
//   mqtt://HOST[:PORT]/PREFIX    plain TCP, port 1883 by default
//   mqtts://HOST[:PORT]/PREFIX   TLS, port 8883 by default, the broker's certificate checked
//
// HOST may be a name, an IPv4 address or an IPv6 address in brackets. PREFIX is
// one or more topic levels ("plant/line3"); wildcards, empty levels, a leading
// '$' (the broker's own topics) and characters MQTT does not allow in a topic
// are refused. A user name or password in the URL is refused: a command line is
// visible to every user of the machine, so credentials come from the
// environment or a file only.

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

// Whether a character may stand in a topic name: brokers refuse U+0000..U+001F,
// U+007F..U+009F, surrogates and noncharacters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF).
bool mqttTopicCharAllowed(char32_t c);

// One topic level made from outside text (a serial number): '/', '+', '#' and
// every character mqttTopicCharAllowed refuses become '_'; empty text gives "_".
QString mqttTopicLevel(QStringView text);

// PREFIX/<level>/reading and PREFIX/<level>/status for one meter (its level from
// mqttTopicLevel); false with *error when they would break MQTT's rules (too long).
bool mqttMeterTopics(const MqttTarget& target, QStringView meterLevel, QString* readingTopic,
                     QString* statusTopic, QString* error);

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
