#pragma once
// The whole receive and transmit path without widgets, wired as the main window wires
// it: simulated backend and bridges, the device selector with its read thread, the
// command manager and poller, the reply assembler and decoder, and the reading log.
// Everything runs on the calling thread, which becomes the UI thread.

#include "ch9329api.h"
#include "handoff.h"
#include "panelstate.h"
#include "readinglog.h"
#include "readingtable.h"
#include "simbackend.h"
#include "simulation.h"
#include "commandmanager.h"
#include "deviceselector.h"
#include "displaydecoder.h"
#include "poller.h"
#include "replyassembler.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kmrel {

using PanelState = km::TPanelState;

// Wakes the UI thread from any thread. The worker side is a write to an eventfd; the UI
// thread's own event dispatcher notices it. Nothing of Qt crosses threads: a posted event
// would be allocated on the worker and read and freed on the UI thread inside Qt, which is
// not built with ThreadSanitizer, so the hand-over would show as a race.
class EventPump : public QObject {
public:
    EventPump() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_notifier(m_fd, QSocketNotifier::Read) {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, this, [this] {
            uint64_t n = 0;
            if (::read(m_fd, &n, sizeof n) != sizeof n) return;
            if (onEvent) onEvent();
        });
    }
    ~EventPump() override {
        m_notifier.setEnabled(false);
        ::close(m_fd);
    }
    EventPump(const EventPump&) = delete;
    EventPump& operator=(const EventPump&) = delete;

    std::function<void()> onEvent; // set on the UI thread before the first post
    void post() {
        const uint64_t one = 1;
        (void)!::write(m_fd, &one, sizeof one);
    }

private:
    int m_fd;
    QSocketNotifier m_notifier;
};

// The hand-off's wake-up for these tests; lives as long as the process.
inline void useEventPumpForHandoff() {
    static EventPump* pump = [] {
        auto* p = new EventPump;
        p->onEvent = [] { km::Handoff::instance().servePending(); };
        return p;
    }();
    km::Handoff::instance().setWakeup([] { pump->post(); });
}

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

class Rig {
public:
    // The meter's line runs this many times faster than 19200 baud, and the bridges'
    // idle gaps shrink by the same factor, so a poll costs microseconds of wire time.
    static constexpr uint32_t kWireSpeedUp = 10000;

    explicit Rig(const QString& bridges) {
        km::Handoff::instance().bindToCurrentThread();
        useEventPumpForHandoff();
        backend = std::make_unique<km::hid::SimulatedBackend>();
        km::hid::setBackend(backend.get());
        sim = std::make_unique<km::sim::Simulation>(*backend);
        sim->plug(bridges);
        sel = std::make_unique<km::TDeviceSelector>();
        table = std::make_unique<km::TReadingTable>();
        log = std::make_unique<km::TReadingLog>(*table);
        assembler = std::make_unique<km::TReplyAssembler>(panel);
        // A short resend time-out: on the sped-up wire an answer takes well under 5 ms, and
        // the fault phases would otherwise spend their time waiting for lost answers.
        cm = std::make_unique<km::TCommandManager>(
            [this](const uint8_t* buff, int len) { sendFrame(buff, len); }, std::chrono::milliseconds(5));
        poller = std::make_unique<km::TPoller>(*cm);

        sel->SetOnOpened([this](QObject*) {
            assembler->Clear(); // as the window does when a link opens
            cm->Start();
        });
        sel->SetOnClosed([this](QObject*) {
            cm->Stop();
            panel.SetUSB(false);
            ++closed;
            if (onClosed) onClosed();
        });
        sel->SetOnReadyRead([this](const uint8_t* data, int32_t len) {
            bytesIn += uint64_t(len);
            countIntactFrames(data, len);
            assembler->CP21101_ReceiveData(data, uint32_t(len));
            if (onReadyRead) onReadyRead();
        });
        assembler->OnAcknowledge = [this] { cm->SetEvent(); };
        assembler->OnReadingDecoded = [this] {
            ++decoded;
            log->AppendReading(panel.MainDisp, panel.SubDisp, panel.Ohm, panel.UnitA, true);
        };
    }

    ~Rig() {
        // The window's order: close the link, end the transmit thread, then the rest.
        sel->Close();
        poller.reset();
        cm.reset();
        assembler.reset();
        sel.reset();
        sim.reset();
        km::hid::setBackend(nullptr);
        backend.reset();
        CH9329SetTimeOut(CH9329_DEFAULT_TIMEOUT_MS, CH9329_DEFAULT_TIMEOUT_MS);
    }

    // Connection as the window makes it, with the given read time-out, then the fast wire.
    bool connect(size_t bridge, uint32_t readTimeoutMs) {
        sel->SetPreferredPath(sim->path(bridge));
        newConnection();
        if (!sel->Open()) return false;
        sel->SetConfig(19200, readTimeoutMs, 100);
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
    std::unique_ptr<km::TReadingTable> table;
    std::unique_ptr<km::TReadingLog> log;
    PanelState panel;
    std::unique_ptr<km::TReplyAssembler> assembler;
    std::unique_ptr<km::TCommandManager> cm;
    std::unique_ptr<km::TPoller> poller;

    // Hooks, all on the UI thread.
    std::function<void()> beforeWrite; // inside the transmit thread's hand-off
    std::function<void()> afterWrite;
    std::function<void()> onReadyRead; // inside the read thread's hand-off
    std::function<void()> onClosed;

    uint64_t writes = 0, writeFailures = 0, bytesIn = 0, decoded = 0, closed = 0;
    // Display frames found whole in the raw bytes of one connection, counted apart from
    // the assembler. The meter never sends 0xAB outside a header, so AB CD is a frame start.
    uint64_t intactFrames = 0;
    void newConnection() { raw.clear(); }

private:
    std::vector<uint8_t> raw;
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

    void sendFrame(const uint8_t* buff, int len) {
        if (beforeWrite) beforeWrite();
        ++writes;
        // As in the window: a failed write is left to the transmit loop's resends.
        if (!sel || !sel->Write(buff, len)) ++writeFailures;
        if (afterWrite) afterWrite();
    }
};

} // namespace kmrel
