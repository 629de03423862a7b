// SPDX-License-Identifier: GPL-3.0-or-later
// The shipped km305 (KM305_BIN) and the real HID backend against a real kernel: each bridge is
// made through /dev/uhid (uhidbridge.h), so the hidraw calls, udev's announcements and the
// advisory node lock all do what they do for a plugged chip. Where /dev/uhid is missing or
// may not be written (a normal host) the binary says so in one line and exits 77 (skipped).
#include "uhidbridge.h"

#include "bridgehold.h"
#include "deviceselector.h"
#include "handoff.h"
#include "mainwindow.h"
#include "metersession.h"
#include "readingtable.h"

#include "files.h"
#include "km305process.h"
#include "modal.h"
#include "widgets.h"

#include <QApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

using namespace km;
using km::test::lines;
using km::test::Outcome;
using km::test::runKm305;
using km::test::UhidBridge;
using km::test::UhidChip;
using km::test::UhidRequest;

namespace {

constexpr int kSkipped = 77;
constexpr int kGuardMs = 20000; // a hung run fails here; nothing is timed

std::unique_ptr<UhidBridge> plugged(UhidChip chip, const QByteArray& serial, uint32_t uartBaud = 0) {
    UhidBridge::Options o;
    o.chip = chip;
    o.serial = serial;
    o.uartBaud = uartBaud;
    auto b = std::make_unique<UhidBridge>(o);
    QString error;
    if (!b->plug(&error)) {
        ADD_FAILURE() << "cannot plug " << serial.constData() << ": " << error.toStdString();
        return nullptr;
    }
    // A steady reading, so every row can be checked for its meter's value.
    b->meter().setDrift(0.0);
    b->meter().setResistance(chip == UhidChip::CP2110 ? 1.5 : 12.345);
    return b;
}

// What each meter shows on its main display (as set above).
QByteArray mainValue(UhidChip chip) {
    return chip == UhidChip::CP2110 ? "1.5000" : "12.345";
}

QString hex(const std::vector<uint8_t>& bytes) {
    QStringList parts;
    for (uint8_t b : bytes)
        parts << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
    return parts.join(u' ');
}

// The main value of a printed row (NO, time, main value, unit, sub), after the device
// column when the run logs several meters.
QByteArray mainOf(const QByteArray& row, bool withDevice) {
    const QList<QByteArray> f = row.split('\t');
    const int at = withDevice ? 3 : 2;
    return f.size() > at ? f[at] : QByteArray();
}

// Runs the event loop until done() holds or the guard passes; woken by the process's output.
bool waitFor(QProcess& p, const std::function<bool()>& done) {
    if (done()) return true;
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    auto check = [&] {
        if (done()) loop.quit();
    };
    QObject::connect(&p, &QProcess::readyReadStandardOutput, &loop, check);
    QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
    guard.start(kGuardMs);
    loop.exec();
    return done();
}

QString chipName(UhidChip chip) {
    return chip == UhidChip::CP2110 ? QStringLiteral("CP2110") : QStringLiteral("CH9329");
}

} // namespace

TEST(UhidBridges, ListShowsEachBridgeWithItsNodeIdsAndSerial) {
    auto cp = plugged(UhidChip::CP2110, "KMU-LIST-CP");
    auto ch = plugged(UhidChip::CH9329, "KMU-LIST-CH");
    ASSERT_TRUE(cp && ch);
    const Outcome r = runKm305({QStringLiteral("list")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    const QList<QByteArray> out = lines(r.out);
    EXPECT_TRUE(out.contains("CP2110\t" + cp->node().toUtf8() + "\t10c4:ea80\tKMU-LIST-CP"))
        << r.out.constData();
    EXPECT_TRUE(out.contains("CH9329\t" + ch->node().toUtf8() + "\t1a86:e429\tKMU-LIST-CH"))
        << r.out.constData();
}

TEST(UhidBridges, ProbeTellsWhatEachChipSaysAndThatItsMeterAnswered) {
    auto cp = plugged(UhidChip::CP2110, "KMU-PROBE-CP");
    auto ch = plugged(UhidChip::CH9329, "KMU-PROBE-CH");
    ASSERT_TRUE(cp && ch);

    const Outcome r = runKm305({QStringLiteral("probe"), QStringLiteral("--json")});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    const QJsonObject doc = QJsonDocument::fromJson(r.out).object();
    EXPECT_TRUE(doc[QStringLiteral("meter_answered")].toBool()) << r.out.constData();
    auto entryFor = [&](const UhidBridge& b) {
        for (const QJsonValue v : doc[QStringLiteral("nodes")].toArray())
            if (v[QStringLiteral("node")].toString() == b.node()) return v.toObject();
        return QJsonObject();
    };

    const struct {
        UhidBridge* bridge;
        const char* vidPid;
        bool numbered;
        int length; // input, output and feature, as Windows counts them
        int featureReports;
        const char* usagePage;
    } cases[] = {
        {cp.get(), "10c4:ea80", true, 64, 18, "ff00"},
        {ch.get(), "1a86:e429", false, 65, 1, "ffa0"},
    };
    for (const auto& c : cases) {
        const UhidChip chip = c.bridge->options().chip;
        SCOPED_TRACE(chipName(chip).toStdString());
        const QJsonObject node = entryFor(*c.bridge);
        ASSERT_FALSE(node.isEmpty()) << "no entry for " << c.bridge->node().toStdString() << " in "
                                     << r.out.constData();
        EXPECT_EQ(node[QStringLiteral("vid_pid")].toString(), QLatin1String(c.vidPid));
        EXPECT_EQ(node[QStringLiteral("serial")].toString(), QString::fromLatin1(c.bridge->options().serial));
        EXPECT_EQ(node[QStringLiteral("bridge")].toString(), chipName(chip));
        EXPECT_EQ(node[QStringLiteral("access")][QStringLiteral("open")].toString(),
                  QStringLiteral("opened"));
        const QJsonObject d = node[QStringLiteral("descriptor")].toObject();
        EXPECT_EQ(d[QStringLiteral("numbered")].toBool(), c.numbered);
        EXPECT_EQ(d[QStringLiteral("input_length")].toInt(), c.length);
        EXPECT_EQ(d[QStringLiteral("output_length")].toInt(), c.length);
        EXPECT_EQ(d[QStringLiteral("feature_length")].toInt(), c.length);
        EXPECT_EQ(d[QStringLiteral("feature_reports")].toInt(), c.featureReports);
        EXPECT_EQ(d[QStringLiteral("usage_page")].toString(), QLatin1String(c.usagePage));
        // The bytes the kernel keeps in sysfs, as the chip declared them.
        EXPECT_EQ(d[QStringLiteral("bytes")].toString(), hex(UhidBridge::reportDescriptor(chip)));
        const QJsonObject e = node[QStringLiteral("exchange")].toObject();
        EXPECT_TRUE(e[QStringLiteral("opened")].toBool());
        EXPECT_TRUE(e[QStringLiteral("poll_written")].toBool());
        EXPECT_TRUE(e[QStringLiteral("acknowledged")].toBool());
        EXPECT_TRUE(e[QStringLiteral("display_frame")].toBool());
        EXPECT_TRUE(e[QStringLiteral("reading")].toString().startsWith(QString::fromLatin1(mainValue(chip))))
            << e[QStringLiteral("reading")].toString().toStdString();
    }
    // A fresh CP2110: its version, its UART off and at its power-up settings.
    const QJsonObject c = entryFor(*cp)[QStringLiteral("cp2110")].toObject();
    EXPECT_EQ(c[QStringLiteral("part_number")].toInt(), 0x0A);
    EXPECT_EQ(c[QStringLiteral("version")].toInt(), UhidBridge::kCp2110Version);
    EXPECT_EQ(c[QStringLiteral("uart_enabled")], QJsonValue(false));
    EXPECT_EQ(c[QStringLiteral("uart_config")].toString(), QStringLiteral("115200 8N1, no flow control"));
    // The CH9329's feature report, byte for byte.
    EXPECT_EQ(entryFor(*ch)[QStringLiteral("ch9329")][QStringLiteral("feature_report")].toString(),
              hex(ch->ch9329FeatureData()));
    // The probe leaves the CP2110's UART off again, and never writes the CH9329's configuration.
    EXPECT_FALSE(cp->cp2110Uart().enabled);
    for (const UhidRequest& q : ch->requests())
        EXPECT_NE(q.kind, UhidRequest::Kind::SetFeature) << hex(q.bytes).toStdString();

    // The text form, on the same chips: the CP2110 keeps the speed the first probe set.
    const Outcome t = runKm305({QStringLiteral("probe")});
    EXPECT_EQ(t.exitCode, 0) << t.err.constData();
    EXPECT_TRUE(
        t.out.contains("  CP2110: part number 0x0a, version 1; UART disabled; 19200 8N1, no flow control\n"))
        << t.out.constData();
    EXPECT_TRUE(t.out.contains("  CH9329 feature report (read only, layout not documented): " +
                               hex(ch->ch9329FeatureData()).toUtf8() + "\n"))
        << t.out.constData();
    EXPECT_TRUE(lines(t.out).last().startsWith("meter answers on ")) << t.out.constData();
}

TEST(UhidBridges, ProbeNamesTheLikelyCauseWhenTheMeterCannotBeHeard) {
    const struct {
        const char* name;
        UhidChip chip;
        uint32_t uartBaud;
        bool meterOn;
        const char* said;
    } cases[] = {
        {"CH9329 left at its factory 9600 baud", UhidChip::CH9329, 9600, true, "must be set to 19200"},
        {"CP2110 with its meter switched off", UhidChip::CP2110, 0, false,
         "is the cable between bridge and meter seated?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = plugged(c.chip, "KMU-SILENT", c.uartBaud);
        ASSERT_TRUE(b);
        b->meter().setPowered(c.meterOn);
        const Outcome r = runKm305({QStringLiteral("probe")});
        EXPECT_EQ(r.exitCode, 1) << r.out.constData();
        EXPECT_TRUE(r.err.contains("bridge answers, meter silent")) << r.err.constData();
        EXPECT_TRUE(r.err.contains(c.said)) << r.err.constData();
        EXPECT_EQ(b->meter().counters().polls, 0u);
        // At the wrong speed the poll still leaves the chip, as noise.
        EXPECT_EQ(b->garbledBytes() > 0, c.uartBaud != 0) << b->garbledBytes();
    }
}

TEST(UhidBridges, LogPrintsEachMetersReadingsAsTheyCome) {
    const struct {
        const char* name;
        std::vector<UhidChip> chips;
        QStringList extra; // {node} stands for the one bridge's node
    } cases[] = {
        {"CP2110, the first bridge", {UhidChip::CP2110}, {}},
        {"CP2110 by its node", {UhidChip::CP2110}, {QStringLiteral("--device"), QStringLiteral("{node}")}},
        {"CH9329, the first bridge", {UhidChip::CH9329}, {}},
        {"CH9329 by its node", {UhidChip::CH9329}, {QStringLiteral("--device"), QStringLiteral("{node}")}},
        {"both at once", {UhidChip::CP2110, UhidChip::CH9329}, {QStringLiteral("--all")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<UhidBridge>> bridges;
        for (UhidChip chip : c.chips)
            bridges.push_back(plugged(chip, "KMU-LOG-" + chipName(chip).toLatin1()));
        for (const auto& b : bridges)
            ASSERT_TRUE(b);
        QStringList a{QStringLiteral("log"), QStringLiteral("--count"), QStringLiteral("3")};
        for (const QString& e : c.extra)
            a << (e == QLatin1String("{node}") ? bridges.front()->node() : e);
        const Outcome r = runKm305(a);
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        const bool several = bridges.size() > 1;
        const QList<QByteArray> rows = lines(r.out);
        EXPECT_EQ(rows.size(), qsizetype(3 * bridges.size())) << r.out.constData();
        for (const auto& b : bridges) {
            int mine = 0;
            for (const QByteArray& row : rows) {
                if (several && !row.startsWith(b->node().toUtf8() + '\t')) continue;
                ++mine;
                EXPECT_EQ(mainOf(row, several), mainValue(b->options().chip)) << row.constData();
            }
            EXPECT_EQ(mine, 3) << r.out.constData();
            EXPECT_GE(b->meter().counters().polls, 3u);
        }
    }
}

TEST(UhidBridges, UnpluggingDuringLogEndsThatMetersStreamKeepingItsRowsAndTheNewNodeIsListed) {
    const struct {
        const char* name;
        UhidChip pulled;
        bool another; // a CP2110 logs on beside it (--all) until the run is stopped
    } cases[] = {
        {"CP2110 alone", UhidChip::CP2110, false},
        {"CH9329 alone", UhidChip::CH9329, false},
        {"CH9329 while a CP2110 logs on", UhidChip::CH9329, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray serial = "KMU-PULL-" + chipName(c.pulled).toLatin1();
        auto b = plugged(c.pulled, serial);
        ASSERT_TRUE(b);
        std::unique_ptr<UhidBridge> other;
        if (c.another) {
            other = plugged(UhidChip::CP2110, "KMU-STAYS");
            ASSERT_TRUE(other);
        }
        QTemporaryDir dir;
        QStringList a{QStringLiteral("log")};
        if (c.another)
            a << QStringLiteral("--all") << QStringLiteral("--output")
              << dir.filePath(QStringLiteral("run-{serial}.txt"));
        else
            a << QStringLiteral("--device") << b->node() << QStringLiteral("--output")
              << dir.filePath(QStringLiteral("run.txt"));
        auto fileOf = [&](const UhidBridge& x) {
            return dir.filePath(
                c.another ? QStringLiteral("run-%1.txt").arg(QString::fromLatin1(x.options().serial))
                          : QStringLiteral("run.txt"));
        };
        QProcess log;
        QByteArray out;
        QObject::connect(&log, &QProcess::readyReadStandardOutput,
                         [&] { out += log.readAllStandardOutput(); });
        // A meter's printed rows, without the device column a run over several meters adds.
        auto rowsOf = [&](const UhidBridge& x) {
            QList<QByteArray> rows;
            const QByteArray prefix = x.node().toUtf8() + '\t';
            for (const QByteArray& line : lines(out))
                if (!c.another)
                    rows << line;
                else if (line.startsWith(prefix))
                    rows << line.mid(prefix.size());
            return rows;
        };
        log.start(km::test::km305Program(), a);
        ASSERT_TRUE(waitFor(log, [&] { return rowsOf(*b).size() >= 2; }))
            << log.readAllStandardError().constData();

        QString error;
        ASSERT_TRUE(b->unplug(&error)) << error.toStdString();
        if (other) {
            // The other meter logs on until the run is stopped as Ctrl+C would.
            const qsizetype before = rowsOf(*other).size();
            ASSERT_TRUE(waitFor(log, [&] { return rowsOf(*other).size() >= before + 2; }));
            log.terminate();
        }
        ASSERT_TRUE(log.waitForFinished(kGuardMs));
        out += log.readAllStandardOutput();
        const QByteArray err = log.readAllStandardError();
        EXPECT_EQ(log.exitCode(), 1) << err.constData();
        const QByteArray said =
            c.another ? b->node().toUtf8() + ": the bridge was removed" : "the bridge was removed";
        EXPECT_TRUE(err.contains(said)) << err.constData();
        // Every row printed is in the meter's file, and nothing else.
        std::vector<const UhidBridge*> meters{b.get()};
        if (other) meters.push_back(other.get());
        for (const UhidBridge* m : meters) {
            QList<QByteArray> saved = lines(km::test::readAll(fileOf(*m)), true);
            ASSERT_FALSE(saved.isEmpty()) << "no " << fileOf(*m).toStdString();
            saved.removeFirst(); // the header
            EXPECT_EQ(saved, rowsOf(*m));
            EXPECT_GE(saved.size(), 2);
        }

        // The same chip plugged in again gets a node of its own, and only that one is listed.
        auto again = plugged(c.pulled, serial);
        ASSERT_TRUE(again);
        const Outcome r = runKm305({QStringLiteral("list")});
        QList<QByteArray> listed;
        for (const QByteArray& line : lines(r.out))
            if (line.endsWith('\t' + serial)) listed << line;
        const QByteArray ids = c.pulled == UhidChip::CP2110 ? "10c4:ea80" : "1a86:e429";
        EXPECT_EQ(listed, QList<QByteArray>{chipName(c.pulled).toLatin1() + '\t' + again->node().toUtf8() +
                                            '\t' + ids + '\t' + serial})
            << r.out.constData();
    }
}

TEST(UhidBridges, AWindowBoundToANodePollsItAndAnotherKm305IsRefused) {
    for (UhidChip chip : {UhidChip::CP2110, UhidChip::CH9329}) {
        SCOPED_TRACE(chipName(chip).toStdString());
        const QByteArray serial = "KMU-WINDOW-" + chipName(chip).toLatin1();
        auto b = plugged(chip, serial);
        ASSERT_TRUE(b);
        const QString node = b->node();
        const QStringList logOnce{QStringLiteral("log"), QStringLiteral("--device"), node,
                                  QStringLiteral("--count"), QStringLiteral("1")};

        // The shipped window, bound to the node, connects and polls: its meter answers.
        QProcess window;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        window.setProcessEnvironment(env);
        window.start(km::test::km305Program(), {QStringLiteral("--device"), node});
        ASSERT_TRUE(window.waitForStarted(kGuardMs));
        ASSERT_TRUE(b->waitUntil([&] { return b->meter().counters().displayFrames >= 2; }, kGuardMs))
            << window.readAllStandardError().constData();

        // Another window (this process's) and a logger are told who holds it.
        Handoff handoff;
        auto w = std::make_unique<TfrmMain>(handoff);
        w->SetDevicePath(node);
        w->show();
        km::test::ModalAnswer message;
        message.arm();
        w->btnConnectClick();
        EXPECT_TRUE(message.said(hid::HeldMessage(node))) << message.texts.join('|').toStdString();
        EXPECT_FALSE(w->Session().Connected());
        Outcome r = runKm305(logOnce);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(hid::HeldMessage(node).toUtf8())) << r.err.constData();

        // Once the shipped window is gone, this one takes the node and logs its readings...
        window.kill();
        ASSERT_TRUE(window.waitForFinished(kGuardMs));
        auto connectLogging = [&](const QString& path) {
            w->SetDevicePath(path);
            km::test::ModalAnswer none;
            none.armIfAny();
            w->btnConnectClick();
            QCoreApplication::processEvents();
            EXPECT_TRUE(none.className.isEmpty()) << none.texts.join('|').toStdString();
            ASSERT_TRUE(w->Session().Connected());
            EXPECT_EQ(w->DeviceLink()->ActiveDevice().DevicePath, path);
            km::test::child<QTimer>(*w, "timerInterval")->setInterval(50);
            QSignalSpy rows(w->cds1, &QAbstractItemModel::rowsInserted);
            const int from = w->cds1->rowCount();
            while (w->cds1->rowCount() < from + 2)
                ASSERT_TRUE(rows.wait(kGuardMs));
            EXPECT_EQ(w->cds1->textBytes(from, TReadingTable::aMValue).toByteArray().trimmed(),
                      mainValue(chip));
        };
        ASSERT_NO_FATAL_FAILURE(connectLogging(node));

        // ...while the shipped logger is refused.
        r = runKm305(logOnce);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(hid::HeldMessage(node).toUtf8())) << r.err.constData();

        // Pulled out, the window lets go; plugged in again, it connects to the new node.
        QSignalSpy closed(&w->Session(), &MeterSession::closed);
        QString error;
        ASSERT_TRUE(b->unplug(&error)) << error.toStdString();
        if (w->Session().Connected()) {
            ASSERT_TRUE(closed.wait(kGuardMs));
        }
        b = plugged(chip, serial);
        ASSERT_TRUE(b);
        ASSERT_NO_FATAL_FAILURE(connectLogging(b->node()));

        // Once the window lets go, the logger gets the node.
        w->btnConnectClick(); // Disconnection
        ASSERT_FALSE(w->Session().Connected());
        r = runKm305({QStringLiteral("log"), QStringLiteral("--device"), b->node(), QStringLiteral("--count"),
                      QStringLiteral("1")});
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        EXPECT_EQ(lines(r.out).size(), 1) << r.out.constData();
    }
}

TEST(UhidBridges, TheTraceOfACp2110SessionShowsItsReportsInTheChipsOrder) {
    auto b = plugged(UhidChip::CP2110, "KMU-TRACE");
    ASSERT_TRUE(b);
    QTemporaryDir dir;
    const QString trace = dir.filePath(QStringLiteral("trace.txt"));
    const Outcome r =
        runKm305({QStringLiteral("log"), QStringLiteral("--device"), b->node(), QStringLiteral("--count"),
                  QStringLiteral("1"), QStringLiteral("--trace"), trace});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    const QList<QByteArray> t = lines(km::test::readAll(trace));
    ASSERT_GE(t.size(), 6) << km::test::readAll(trace).constData();

    // AN434 and the vendor library's open: the part number first, then the UART on, then the
    // meter's whole line set (19200, no parity, no flow control, 8 data bits, 1 stop bit), before
    // any data; the UART off at the end.
    const QList<QByteArray> head = {
        "< get-feature 46 0A 01",
        "> set-feature 41 01",
        "> set-feature 50 00 00 4B 00 00 00 03 00",
    };
    EXPECT_EQ(t.mid(0, head.size()), head);
    // The poll in a data report whose ID is its length, sent as a whole 64-byte report.
    const QByteArray poll = "> out 07 AB CD 07 31 00 01 B0";
    ASSERT_TRUE(t[head.size()].startsWith(poll)) << t[head.size()].constData();
    EXPECT_EQ(t[head.size()].split(' ').size(), 2 + 64);
    // The answer: acknowledgement and display frame, 30 bytes in one report.
    const auto in =
        std::find_if(t.begin(), t.end(), [](const QByteArray& l) { return l.startsWith("< in "); });
    ASSERT_NE(in, t.end());
    EXPECT_TRUE(in->startsWith("< in 1E AB CD 07 FF 00")) << in->constData();
    EXPECT_EQ(t.last(), QByteArray("> set-feature 41 00"));
    for (qsizetype i = head.size(); i + 1 < t.size(); ++i)
        EXPECT_FALSE(t[i].contains("feature")) << "between the data: " << t[i].constData();

    // What the trace says crossed is what the chip got, in the same order.
    QList<QByteArray> chipSide;
    for (const UhidRequest& q : b->requests()) {
        const char* prefix = q.kind == UhidRequest::Kind::GetFeature   ? "< get-feature "
                             : q.kind == UhidRequest::Kind::SetFeature ? "> set-feature "
                                                                       : "> out ";
        chipSide << prefix + hex(q.bytes).toLatin1();
    }
    QList<QByteArray> traced;
    for (const QByteArray& line : t)
        if (!line.startsWith("< in ")) traced << line;
    EXPECT_EQ(traced, chipSide);
}

// Line settings hold in a CP2110 until it loses power, so another program may leave it at any:
// the probe names them, and `log` sets the meter's whole line and hears the meter.
TEST(UhidBridges, ACp2110LeftAtAnotherLineAnswersAfterLogOpenedIt) {
    const struct {
        const char* name;
        UhidBridge::Cp2110Uart left;
        const char* named; // the probe's words for what it found
    } cases[] = {
        {"19200 7E1", {false, 19200, 2, 0, 2, 0}, "7 data bits, even parity"},
        {"19200 8N2 with RTS/CTS", {false, 19200, 0, 1, 3, 1}, "2 stop bits, RTS/CTS flow control"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = plugged(UhidChip::CP2110, "KMU-LEFT");
        ASSERT_TRUE(b);
        b->leaveCp2110Uart(c.left);
        // Left so, the meter hears only noise.
        EXPECT_FALSE(b->cp2110Uart().enabled);

        const Outcome p = runKm305({QStringLiteral("probe"), QStringLiteral("--json")});
        EXPECT_EQ(p.exitCode, 0) << p.err.constData();
        QJsonObject node;
        for (const QJsonValue v : QJsonDocument::fromJson(p.out).object()[QStringLiteral("nodes")].toArray())
            if (v[QStringLiteral("node")].toString() == b->node()) node = v.toObject();
        EXPECT_EQ(
            node[QStringLiteral("cp2110")][QStringLiteral("uart_not_meters")].toVariant().toStringList().join(
                QStringLiteral(", ")),
            QLatin1String(c.named))
            << p.out.constData();
        EXPECT_EQ(node[QStringLiteral("exchange")][QStringLiteral("frame_checksum")].toString(),
                  QStringLiteral("checked"));

        // Left again, as if the other program ran in between: `log` alone must set it right.
        b->leaveCp2110Uart(c.left);
        const uint64_t garbledBefore = b->garbledBytes();
        const Outcome r = runKm305({QStringLiteral("log"), QStringLiteral("--device"), b->node(),
                                    QStringLiteral("--count"), QStringLiteral("2")});
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        const QList<QByteArray> rows = lines(r.out);
        ASSERT_EQ(rows.size(), 2) << r.out.constData();
        for (const QByteArray& row : rows)
            EXPECT_EQ(mainOf(row, false), mainValue(UhidChip::CP2110)) << row.constData();
        EXPECT_EQ(b->garbledBytes(), garbledBefore);
        const UhidBridge::Cp2110Uart now = b->cp2110Uart();
        EXPECT_EQ((std::vector<int>{int(now.baud), now.parity, now.flowControl, now.dataBits, now.stopBits}),
                  (std::vector<int>{19200, 0, 0, 3, 0}));
    }
}

int main(int argc, char** argv) {
    QString why;
    if (!UhidBridge::available(&why)) {
        std::printf(
            "no /dev/uhid here (%s): run it in a kernel VM: cd SOURCE && bash ../shared/tools/kernel-vm.sh "
            "-- ctest --test-dir BUILD -L kernel\n",
            qPrintable(why));
        // In the kernel VM the devices must be made: a skip there would pass without a test.
        return qEnvironmentVariableIntValue("KM305_KERNEL_REQUIRED") == 1 ? 1 : kSkipped;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
