// SPDX-License-Identifier: GPL-3.0-or-later
// The serve sink in a station over simulated bridges, with real TCP clients on the same event
// loop: which meter answers on which port, a reading that is the meter's own, the one-client
// rule, and a busy port refused before any bridge is touched.

#include "servesink.h"
#include "simulationfixture.h"
#include "station.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace km {
namespace {

// Runs `atStart` once every sink has started, on the station's own loop.
struct Driver : StationSink {
    std::function<void(Station&)> atStart;
    int start(Station& station, QString*) override {
        QTimer::singleShot(0, [this, &station] { atStart(station); });
        return 0;
    }
};

// Two free loopback ports in a row; the first.
quint16 freePortPair() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        QTcpServer first, second;
        if (!first.listen(QHostAddress::LocalHost, 0) || first.serverPort() == 65535) continue;
        if (second.listen(QHostAddress::LocalHost, first.serverPort() + 1)) return first.serverPort();
    }
    return 0;
}

// One answer line from a client; the station stops once `want` lines came.
struct Client {
    QTcpSocket socket;
    QByteArrayList lines;
    void connectAndSend(quint16 port, const QByteArray& text, std::function<void()> onLine) {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this, onLine] {
            while (socket.canReadLine()) {
                lines.append(socket.readLine().trimmed());
                onLine();
            }
        });
        QObject::connect(&socket, &QTcpSocket::connected, [this, text] { socket.write(text); });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
};

class ServeSinkTest : public test::SimulatedBridgesTest {
protected:
    StationOptions everyBridge() {
        StationOptions o;
        o.all = true;
        o.intervalMs = 99999999; // no sampling tick: every frame is one a client asked for
        return o;
    }
    // Ends a run that hangs, so the test fails rather than stalls.
    void guard(Station& station) {
        QTimer::singleShot(20000, [&station] { station.stop(3); });
    }
};

TEST_F(ServeSinkTest, EachPortAnswersForItsMeterWithThatMetersReading) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110*2")));
    sim->meter(0).setResistance(0.25);
    sim->meter(1).setResistance(0.5);
    const quint16 port = freePortPair();
    ASSERT_NE(port, 0);
    Station station(handoff, everyBridge());
    ASSERT_TRUE(station.choose());
    station.addSink(std::make_unique<ServeSink>(ListenAddress{QHostAddress::LocalHost, port}, "9.9"));
    auto driver = std::make_unique<Driver>();
    Client first, second;
    driver->atStart = [&](Station& s) {
        auto both = [&] {
            if (first.lines.size() + second.lines.size() == 2) s.stop();
        };
        first.connectAndSend(port, "*IDN?;MEAS:RES?\n", both);
        second.connectAndSend(port + 1, "*IDN?;MEAS:RES?\n", both);
    };
    station.addSink(std::move(driver));
    guard(station);
    ASSERT_EQ(station.run(), 0);

    ASSERT_EQ(first.lines.size(), 1);
    ASSERT_EQ(second.lines.size(), 1);
    const QByteArrayList a = first.lines[0].split(';'), b = second.lines[0].split(';');
    ASSERT_EQ(a.size(), 2);
    ASSERT_EQ(b.size(), 2);
    EXPECT_EQ(a[0], "km305,KM305,SIM0001,9.9");
    EXPECT_EQ(b[0], "km305,KM305,SIM0002,9.9");
    // The simulated meters drift by parts in 10^4.
    EXPECT_NEAR(a[1].toDouble(), 0.25, 0.25 * 1e-2);
    EXPECT_NEAR(b[1].toDouble(), 0.5, 0.5 * 1e-2);
    EXPECT_EQ(sim->meter(0).counters().polls, 1u);
}

TEST_F(ServeSinkTest, ASecondClientWaitsUnansweredAndIsServedOnceTheHolderLeaves) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110")));
    const quint16 port = freePortPair();
    ASSERT_NE(port, 0);
    Station station(handoff, everyBridge());
    ASSERT_TRUE(station.choose());
    station.addSink(std::make_unique<ServeSink>(ListenAddress{QHostAddress::LocalHost, port}, "9.9"));
    auto driver = std::make_unique<Driver>();
    Client holder, other;
    QByteArrayList otherLinesWhileHeld;
    driver->atStart = [&](Station& s) {
        holder.connectAndSend(port, "*OPC?\n", [&] {
            if (holder.lines.size() == 1) {
                // Held now: the next one sends and waits; the holder goes on meanwhile.
                other.connectAndSend(port, "*IDN?\n", [&s] { s.stop(); });
                QObject::connect(&other.socket, &QTcpSocket::bytesWritten,
                                 [&] { holder.socket.write("MEAS:RES?\n"); });
            } else {
                otherLinesWhileHeld = other.lines;
                holder.socket.disconnectFromHost();
            }
        });
    };
    station.addSink(std::move(driver));
    guard(station);
    ASSERT_EQ(station.run(), 0);

    ASSERT_EQ(holder.lines.size(), 2);
    EXPECT_NEAR(holder.lines[1].toDouble(), 1.234e-4, 1e-5);
    EXPECT_TRUE(otherLinesWhileHeld.isEmpty()); // no banner a VISA client could take for an answer
    ASSERT_EQ(other.lines.size(), 1);
    EXPECT_EQ(other.lines[0], "km305,KM305,SIM0001,9.9");
}

// A client that sends and does not read is not read either once its answers pile up; it holds
// its meter until the idle limit and the next client is served.
TEST_F(ServeSinkTest, AClientThatDoesNotReadIsSlowedAndLetGoWhenIdle) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110")));
    const quint16 port = freePortPair();
    ASSERT_NE(port, 0);
    Station station(handoff, everyBridge());
    ASSERT_TRUE(station.choose());
    station.addSink(std::make_unique<ServeSink>(ListenAddress{QHostAddress::LocalHost, port}, "9.9", 1000));
    auto driver = std::make_unique<Driver>();
    QTcpSocket hog;
    Client next;
    bool dropped = false;
    qint64 hogWritten = 0;
    const QByteArray flood = QByteArray("SYST:KEY:CAT?\n").repeated(1500000);
    driver->atStart = [&](Station& s) {
        // Takes 1 KiB and then nothing: the answers pile up in the kernel's buffers, then in the server's.
        hog.setReadBufferSize(1024);
        QObject::connect(&hog, &QTcpSocket::connected, [&] { hog.write(flood); });
        QObject::connect(&hog, &QTcpSocket::bytesWritten, [&](qint64 n) { hogWritten += n; });
        QObject::connect(&hog, &QTcpSocket::disconnected, [&] {
            dropped = true;
            next.connectAndSend(port, "*IDN?\n", [&s] { s.stop(); });
        });
        hog.connectToHost(QHostAddress::LocalHost, port);
    };
    station.addSink(std::move(driver));
    guard(station);
    ASSERT_EQ(station.run(), 0);
    EXPECT_TRUE(dropped);
    // The server stopped taking the flood before its end (21 MB; loopback's buffers take a few).
    EXPECT_LT(hogWritten, flood.size());
    ASSERT_EQ(next.lines.size(), 1);
    EXPECT_EQ(next.lines[0], "km305,KM305,SIM0001,9.9");
}

// A meter pulled out mid-run keeps its port while the run lasts: its client, and a new one, learn
// it is gone (9.91E37 and -241) instead of finding the port closed; the other meter goes on.
TEST_F(ServeSinkTest, APulledMetersPortStaysAndSaysTheMeterIsGone) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110:unplug=2,cp2110")));
    const quint16 port = freePortPair();
    ASSERT_NE(port, 0);
    Station station(handoff, everyBridge());
    ASSERT_TRUE(station.choose());
    station.addSink(std::make_unique<ServeSink>(ListenAddress{QHostAddress::LocalHost, port}, "9.9"));
    auto driver = std::make_unique<Driver>();
    Client first, later, other;
    driver->atStart = [&](Station& s) {
        first.connectAndSend(port, "MEAS:RES?\n", [&] {
            const QByteArray last = first.lines.last();
            if (last.startsWith("+9.91") && first.lines.size() < 20) {
                first.socket.write("*CLS;MEAS:RES?;SYST:ERR?\n");
            } else if (last.contains(";-241,")) {
                first.socket.disconnectFromHost();
                later.connectAndSend(port, "*IDN?;FETC?;SYST:ERR?\n", [&] {
                    other.connectAndSend(port + 1, "MEAS:RES?\n", [&s] { s.stop(); });
                });
            } else if (first.lines.size() < 20) {
                first.socket.write("MEAS:RES?\n");
            }
        });
    };
    station.addSink(std::move(driver));
    guard(station);
    EXPECT_EQ(station.run(), 1); // a bridge removed mid-run, as log says too

    ASSERT_GE(first.lines.size(), 2);
    EXPECT_EQ(first.lines.last(), "+9.910000E+37;-241,\"Hardware missing;the meter is gone\"");
    ASSERT_EQ(later.lines.size(), 1);
    EXPECT_EQ(later.lines[0],
              "km305,KM305,SIM0001,9.9;+9.910000E+37;-241,\"Hardware missing;the meter is gone\"");
    ASSERT_EQ(other.lines.size(), 1);
    EXPECT_NEAR(other.lines[0].toDouble(), 1.234e-4, 1e-5);
}

// With the run waiting for removed bridges, a meter whose bridge is plugged back (a new path, its
// serial) is served again on its port, to the same client; a bridge with another serial that
// arrives meanwhile is not taken for it.
TEST_F(ServeSinkTest, AMeterPluggedBackIsServedAgainOnItsPort) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110:unplug=2:serial=BACK1")));
    const quint16 port = freePortPair();
    ASSERT_NE(port, 0);
    StationOptions o = everyBridge();
    o.awaitReturn = true;
    Station station(handoff, o);
    ASSERT_TRUE(station.choose());
    station.addSink(std::make_unique<ServeSink>(ListenAddress{QHostAddress::LocalHost, port}, "9.9"));
    struct BackDriver : Driver {
        std::function<void(StationMeter&)> onBack;
        void meterBack(StationMeter& meter) override { onBack(meter); }
    };
    auto driver = std::make_unique<BackDriver>();
    Client client;
    bool strangerPlugged = false, replugged = false;
    QString backAt, backSerial;
    driver->atStart = [&](Station& s) {
        client.connectAndSend(port, "MEAS:RES?\n", [&] {
            const QByteArray last = client.lines.last();
            if (backAt.isEmpty() && last.startsWith("+9.91")) {
                if (strangerPlugged) return;
                strangerPlugged = true;
                sim::BridgeEntry stranger;
                stranger.serial = QStringLiteral("OTHER");
                sim->add(stranger);
                QTimer::singleShot(300, [&] {
                    replugged = true;
                    sim->replug(0);
                });
            } else if (backAt.isEmpty()) {
                client.socket.write("MEAS:RES?\n");
            } else {
                s.stop();
            }
        });
    };
    driver->onBack = [&](StationMeter& meter) {
        backAt = meter.device().DevicePath;
        backSerial = meter.device().SerialNumber;
        client.socket.write("*CLS;MEAS:RES?;:SYST:ERR?\n"); // the pulled poll's -241 cleared
    };
    station.addSink(std::move(driver));
    guard(station);
    EXPECT_EQ(station.run(), 0); // back before the end: the run is clean
    EXPECT_TRUE(replugged);
    EXPECT_EQ(backSerial, QStringLiteral("BACK1"));
    EXPECT_EQ(backAt, sim->path(0));
    ASSERT_EQ(client.lines.size(), 3);
    EXPECT_NEAR(client.lines[0].toDouble(), 1.234e-4, 1e-5);
    EXPECT_EQ(client.lines[1], "+9.910000E+37");
    const QList<QByteArray> back = client.lines[2].split(';');
    ASSERT_EQ(back.size(), 2);
    EXPECT_NEAR(back[0].toDouble(), 1.234e-4, 1e-5);
    EXPECT_EQ(back[1], "0,\"No error\"");
}

TEST_F(ServeSinkTest, APortInUseEndsTheRunBeforeAnyBridgeIsOpened) {
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110*2")));
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, 0));
    Station station(handoff, everyBridge());
    ASSERT_TRUE(station.choose());
    // The second meter's port is the one taken.
    station.addSink(std::make_unique<ServeSink>(
        ListenAddress{QHostAddress::LocalHost, quint16(squatter.serverPort() - 1)}, "9.9"));
    EXPECT_EQ(station.run(), 1);
    EXPECT_EQ(sim->meter(0).counters().polls + sim->meter(1).counters().polls, 0u);
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(squatter.serverPort() - 1));
    // The first port was let go again.
    EXPECT_FALSE(probe.waitForConnected(1000));
}

// INITiate over a meter presenting parts: FETCh:PART? gives each part once, in order, judged by
// the limits the client set; ABORt ends the inspection.
TEST_F(ServeSinkTest, InitiateCapturesThePartsAndFetchPartGivesTheLast) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("parts.txt"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("100.2m\n120.5m\n99.80m\n");
    }
    ASSERT_TRUE(sim->plug(QStringLiteral("cp2110:parts=") + file));
    const quint16 port = freePortPair();
    ASSERT_NE(port, 0);
    StationOptions options;
    options.intervalMs = 1000;
    Station station(handoff, options);
    ASSERT_TRUE(station.choose());
    station.addSink(std::make_unique<ServeSink>(ListenAddress{QHostAddress::LocalHost, port}, "9.9"));
    auto driver = std::make_unique<Driver>();
    Client client;
    QByteArrayList parts; // each sequence's answer, once
    QByteArray lastSequence = "0";
    QTimer ask;
    ask.setInterval(100);
    QObject::connect(&ask, &QTimer::timeout, [&] { client.socket.write("FETC:PART?\n"); });
    driver->atStart = [&](Station& s) {
        client.connectAndSend(port, "CALC:LIM:LOW 0.09;UPP 0.11;:INIT;:STAT:OPER:COND?\n", [&] {
            const QByteArray line = client.lines.constLast();
            if (client.lines.size() == 1) {
                EXPECT_EQ(line, "16") << "inspecting is a measurement under way";
                ask.start();
                return;
            }
            if (!ask.isActive()) { // ABOR's answer
                s.stop();
                return;
            }
            const QByteArray sequence = line.split(',').value(0);
            if (sequence != lastSequence) {
                lastSequence = sequence;
                parts << line;
            }
            if (parts.size() == 3) {
                ask.stop();
                client.socket.write("ABOR;STAT:OPER:COND?\n");
            }
        });
    };
    station.addSink(std::move(driver));
    QTimer::singleShot(30000, [&station] { station.stop(3); });
    ASSERT_EQ(station.run(), 0);

    ASSERT_EQ(parts.size(), 3) << client.lines.join('|').toStdString();
    const double ohms[] = {0.1002, 0.1205, 0.0998};
    const char* verdicts[] = {"\"PASS\"", "\"FAIL\"", "\"PASS\""};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const QByteArrayList f = parts[i].split(',');
        ASSERT_EQ(f.size(), 5) << parts[i].toStdString();
        EXPECT_EQ(f[0].toInt(), i + 1);
        EXPECT_NEAR(f[1].toDouble(), ohms[i], 1e-5 * 1.0001);
        EXPECT_EQ(f[2], verdicts[i]);
        EXPECT_EQ(f[3], QByteArray::number(i + 1).prepend('"').append('"'));
    }
    EXPECT_EQ(client.lines.constLast(), "0") << "ABORt ends the inspection";
}

} // namespace
} // namespace km
