// SPDX-License-Identifier: GPL-3.0-or-later
// Connects one publisher to the broker on 127.0.0.1:PORT, says "ready" once its
// status is online, then waits to be killed (or for stdin to close).
#include "mqttpublisher.h"

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    km::MqttPublisherOptions o;
    o.target.host = QStringLiteral("127.0.0.1");
    o.target.port = quint16(std::stoi(argv[1]));
    o.target.prefix = QStringLiteral("bench/line3");
    o.meter = QString::fromLocal8Bit(argv[2]);
    o.qos = 1;
    km::MqttPublisher pub(o);
    QString error;
    if (!pub.start(&error)) return 1;
    if (!pub.waitConnected(std::chrono::seconds(10))) return 1;
    pub.publish(QByteArrayLiteral("{}"));
    if (!pub.waitIdle(std::chrono::seconds(10))) return 1;
    std::puts("ready");
    std::fflush(stdout);
    // Bounded: a test that forgets to kill us does not leave us behind for long.
    alarm(60);
    for (int i = 0; i < 60 && std::getchar() != EOF; ++i) {
    }
    return 0;
}
