// SPDX-License-Identifier: GPL-3.0-or-later
// Against a real bridge and meter: probe, connect, poll, press LIGHT twice (nothing lasting
// changes), disconnect. KM305_HIL_DEVICE names the bridge's node (/dev/hidrawN); without it
// the test reports itself skipped. Every step prints one "hil:" line for the bug report.
//
// KM305_HIL_SIMULATE=BRIDGES runs the same steps against the simulator (the rig's own
// check); KM305_HIL_DEVICE then names a simulated node, e.g. sim:hidraw0.
#include "cli.h"
#include "commandmanager.h"
#include "deviceselector.h"
#include "handoff.h"
#include "panelstate.h"
#include "poller.h"
#include "replyassembler.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

using namespace km;

namespace {

constexpr int kSkipped = 77;
constexpr int kStepMs = 5000;
constexpr int kPollMs = 250;

void say(const QString& line) {
    std::printf("hil: %s\n", qPrintable(line));
    std::fflush(stdout);
}

int failed(const QString& why) {
    say(QStringLiteral("FAIL: %1").arg(why));
    return 1;
}

// Runs the event loop until done() holds or the time is up; the loop wakes on every
// reply the bridge hands over, so nothing is slept away.
bool waitUntil(const std::function<bool()>& done, std::function<void()>& wake) {
    if (done()) return true;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    wake = [&] {
        if (done()) loop.quit();
    };
    limit.start(kStepMs);
    loop.exec();
    wake = nullptr;
    return done();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString device = qEnvironmentVariable("KM305_HIL_DEVICE");
    if (device.isEmpty()) {
        std::puts("hil: KM305_HIL_DEVICE is not set; skipped");
        return kSkipped;
    }
    const QString simulate = qEnvironmentVariable("KM305_HIL_SIMULATE");
    Handoff handoff;
    std::unique_ptr<SimulationSession> simulation;
    if (!simulate.isEmpty()) {
        simulation = std::make_unique<SimulationSession>();
        QString error;
        if (!simulation->plug(simulate, &error)) return failed(error);
    }

    // 1. What the user's own probe says, in full.
    QStringList args{QStringLiteral("probe"), QStringLiteral("--json")};
    if (!simulate.isEmpty()) args << QStringLiteral("--simulate=%1").arg(simulate);
    QProcess probe;
    probe.start(qEnvironmentVariable("KM305_BIN"), args);
    if (!probe.waitForFinished(30000)) return failed(QStringLiteral("km305 probe did not end"));
    std::fputs(probe.readAllStandardOutput().constData(), stdout);
    say(QStringLiteral("probe exit %1").arg(probe.exitCode()));
    if (probe.exitCode() != 0) return failed(QStringLiteral("probe found no answering meter"));

    // 2. Connect as the window does.
    TPanelState panel;
    TDeviceSelector selector(handoff);
    TCommandManager manager(handoff, [&selector](const uint8_t* b, int n) { selector.Write(b, n); });
    TPoller poller(manager);
    TReplyAssembler assembler(panel);
    std::function<void()> wake;
    int acks = 0, frames = 0;
    bool closed = false;
    assembler.OnAcknowledge = [&] {
        ++acks;
        manager.SetEvent();
        if (wake) wake();
    };
    assembler.OnReadingDecoded = [&] {
        ++frames;
        if (wake) wake();
    };
    QTimer sampling;
    sampling.setInterval(kPollMs);
    QObject::connect(&sampling, &QTimer::timeout, [&] { poller.Tick(); });
    selector.SetOnReadyRead(
        [&](const uint8_t* d, int32_t n) { assembler.CP21101_ReceiveData(d, uint32_t(n)); });
    selector.SetOnOpened([&](QObject*) {
        sampling.start();
        manager.Start();
    });
    selector.SetOnClosed([&](QObject*) {
        manager.Stop();
        sampling.stop();
        closed = true;
        if (wake) wake();
    });
    selector.SetPreferredPath(device);
    if (!selector.Open()) return failed(QStringLiteral("cannot open %1").arg(device));
    (void)selector.SetConfig(19200, 100, 100);
    say(QStringLiteral("connected to %1 (%2)")
            .arg(device, selector.ActiveDevice().Model == DMCP2110 ? QStringLiteral("CP2110")
                                                                   : QStringLiteral("CH9329")));

    // 3. Poll: a display frame within a few intervals.
    if (!waitUntil([&] { return frames > 0; }, wake))
        return failed(
            QStringLiteral("no display frame in %1 ms (acknowledgements: %2)").arg(kStepMs).arg(acks));
    say(QStringLiteral("reading \"%1\" sub \"%2\", backlight %3")
            .arg(panel.MainDisp, panel.SubDisp,
                 panel.BackLight ? QStringLiteral("on") : QStringLiteral("off")));

    // 4. LIGHT twice: each press acknowledged, the light back as it was.
    const bool lightBefore = panel.BackLight;
    for (int press = 1; press <= 2; ++press) {
        const int acksBefore = acks;
        poller.KeyClick(cmdLight);
        if (!waitUntil([&] { return poller.SendCommands().empty() && acks > acksBefore; }, wake))
            return failed(QStringLiteral("LIGHT press %1 not acknowledged").arg(press));
        const int framesNow = frames;
        if (!waitUntil([&] { return frames > framesNow; }, wake))
            return failed(QStringLiteral("no display frame after LIGHT press %1").arg(press));
        say(QStringLiteral("LIGHT press %1 acknowledged, backlight %2")
                .arg(press)
                .arg(panel.BackLight ? QStringLiteral("on") : QStringLiteral("off")));
    }
    if (panel.BackLight != lightBefore)
        return failed(QStringLiteral("backlight not as before after two presses"));

    // 5. Disconnect: closed handler runs, the transmit thread pauses.
    selector.Close();
    if (!closed) return failed(QStringLiteral("no closed event"));
    say(QStringLiteral("disconnected; %1 acknowledgements, %2 display frames").arg(acks).arg(frames));
    say(QStringLiteral("PASS"));
    return 0;
}
