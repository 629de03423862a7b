// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The shipped meter session over simulated bridges, without widgets: the simulated backend
// and bridges, the device selector with its read thread, and the MeterSession the window and
// `km305 log` run (command manager, poller, reply assembler, decoder, reading log). The rig
// only counts: a link wrapper sees every write and every chunk read on their way.
// Everything runs on the calling thread, which is the hand-off's UI thread.

#include "ch9329api.h"
#include "commandmanager.h"
#include "deviceselector.h"
#include "displaydecoder.h"
#include "handoff.h"
#include "links.h"
#include "metersession.h"
#include "readingtable.h"
#include "replyassembler.h"
#include "simbackend.h"
#include "simulation.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unistd.h>

namespace km::test {

// Wakes the UI thread from any thread and runs onEvent there (our own pump: nothing of
// Qt crosses threads).
class EventPump : public QObject {
public:
    std::function<void()> onEvent; // set on the UI thread before the first post
    void post() { m_pump.post(); }

private:
    km::ThreadPump m_pump{[this] {
        if (onEvent) onEvent();
    }};
};

inline uint64_t envCount(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    return (end && *end == 0 && n > 0) ? n : fallback;
}

// Resident set size in bytes.
inline size_t residentBytes() {
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.size() > 1 ? size_t(fields[1].toULongLong()) * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

inline int threadCount() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("Threads:")) return line.mid(8).trimmed().toInt();
    return -1;
}

// Runs the Qt event loop until done() holds; false when nothing moved the test on for
// stallMs (a hang). progress() is any counter that grows while work gets done.
inline bool pumpUntil(const std::function<bool()>& done, const std::function<uint64_t()>& progress,
                      const std::function<void()>& between = {}, int stallMs = 10000) {
    bool stalled = false;
    uint64_t seen = progress();
    QTimer watchdog;
    watchdog.setInterval(stallMs);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        const uint64_t now = progress();
        stalled = now == seen;
        seen = now;
    });
    watchdog.start();
    while (!done() && !stalled) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents);
        if (between) between();
    }
    return !stalled;
}

// Passes everything to the selector; counts what crosses on the way and runs the hooks.
class CountingLink : public ForwardingLink {
public:
    using ForwardingLink::ForwardingLink;
    bool Write(const uint8_t* Data, int32_t Len) override {
        if (beforeWrite) beforeWrite();
        ++writes;
        // As in the window: a failed write is left to the transmit loop's resends.
        const bool ok = ForwardingLink::Write(Data, Len);
        writeFailures += !ok;
        if (afterWrite) afterWrite();
        return ok;
    }
    void SetOnClosed(km::TNotifyEvent e) override {
        if (!e) return ForwardingLink::SetOnClosed({});
        ForwardingLink::SetOnClosed([this, e](QObject* sender) {
            e(sender);
            ++closed;
            if (onClosed) onClosed();
        });
    }
    void SetOnReadyRead(km::TReadDataEvent e) override {
        if (!e) return ForwardingLink::SetOnReadyRead({});
        ForwardingLink::SetOnReadyRead([this, e](const uint8_t* data, int32_t len) {
            bytesIn += uint64_t(len);
            countIntactFrames(data, len);
            e(data, len);
            if (onReadyRead) onReadyRead();
        });
    }

    // Hooks, all on the UI thread.
    std::function<void()> beforeWrite; // inside the transmit thread's hand-off
    std::function<void()> afterWrite;
    std::function<void()> onReadyRead; // inside the read thread's hand-off
    std::function<void()> onClosed;

    uint64_t writes = 0, writeFailures = 0, bytesIn = 0, closed = 0;
    // Display frames found whole in the raw bytes of one connection, counted apart from
    // the assembler. The meter never sends 0xAB outside a header, so AB CD is a frame start.
    uint64_t intactFrames = 0;
    void newConnection() { raw.clear(); }

private:
    void countIntactFrames(const uint8_t* data, int32_t len) {
        raw.insert(raw.end(), data, data + len);
        size_t at = 0;
        for (;;) {
            while (at + 1 < raw.size() && !(raw[at] == 0xAB && raw[at + 1] == 0xCD))
                ++at;
            if (at + 3 > raw.size()) break;
            const size_t n = raw[at + 2];
            if (n != km::kAckFrameLen && n != km::kDisplayFrameLen) {
                ++at;
                continue;
            }
            if (at + n > raw.size()) break;
            intactFrames += n == km::kDisplayFrameLen;
            at += n;
        }
        raw.erase(raw.begin(), raw.begin() + std::ptrdiff_t(std::min(at, raw.size())));
    }

    std::vector<uint8_t> raw;
};

class Rig {
public:
    // The meter's line runs this many times faster than 19200 baud, and the bridges'
    // idle gaps shrink by the same factor, so a poll costs microseconds of wire time.
    static constexpr uint32_t kWireSpeedUp = 10000;

    // handoff: the test's, made on this thread; it outlives the rig.
    Rig(km::Handoff& handoff, const QString& bridges) {
        backend = std::make_unique<km::hid::SimulatedBackend>();
        km::hid::setBackend(backend.get());
        sim = std::make_unique<km::sim::Simulation>(*backend);
        sim->plug(bridges);
        sel = std::make_unique<km::TDeviceSelector>(handoff);
        link = std::make_unique<CountingLink>(*sel);
        // A short resend time-out: on the sped-up wire an answer takes well under 5 ms, and
        // the fault phases would otherwise spend their time waiting for lost answers. The
        // tests set the pace of polling themselves.
        km::MeterSession::Options options;
        options.resendTimeout = std::chrono::milliseconds(5);
        options.sample = false;
        session = std::make_unique<km::MeterSession>(handoff, options);
        session->Bind(link.get());
        table = &session->Table();
        assembler = &session->Assembler();
        cm = &session->CommandManager();
    }

    ~Rig() {
        // The window's order: the session closes the link and ends the transmit thread, then
        // the link, the devices and the simulation go.
        session.reset();
        link.reset();
        sel.reset();
        sim.reset();
        km::hid::setBackend(nullptr);
        backend.reset();
        CH9329SetTimeOut(CH9329_DEFAULT_TIMEOUT_MS, CH9329_DEFAULT_TIMEOUT_MS);
    }

    // Connection as the window makes it, with the given read time-out, then the fast wire.
    bool connect(size_t bridge, uint32_t readTimeoutMs) {
        sel->SetPreferredPath(sim->path(bridge));
        link->newConnection();
        session->SetLinkConfig({19200, readTimeoutMs, 100});
        if (!session->Open()) return false;
        speedUp(bridge);
        return true;
    }

    void speedUp(size_t bridge) {
        using End = km::sim::VirtualUart::End;
        km::sim::VirtualUart& uart = sim->chip(bridge).uart();
        const uint32_t baud = km::sim::BridgeEmulator::kMeterBaud * kWireSpeedUp;
        uart.setLine(End::Meter, baud);
        uart.setLine(End::Host, baud);
        const auto gap = sim->kind(bridge) == km::sim::BridgeKind::CP2110 ? std::chrono::microseconds(1000)
                                                                          : std::chrono::microseconds(2000);
        uart.setPacketing(End::Host, std::max(gap / kWireSpeedUp, std::chrono::microseconds(1)), 63);
    }

    std::unique_ptr<km::hid::SimulatedBackend> backend;
    std::unique_ptr<km::sim::Simulation> sim;
    std::unique_ptr<km::TDeviceSelector> sel;
    std::unique_ptr<CountingLink> link;
    std::unique_ptr<km::MeterSession> session;
    // The session's own parts, for reading.
    km::TReadingTable* table = nullptr;
    km::TReplyAssembler* assembler = nullptr;
    km::TCommandManager* cm = nullptr;
};

} // namespace km::test
