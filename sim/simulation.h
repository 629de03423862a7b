// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Virtual bridges, each with its own virtual meter, plugged into a simulated HID backend.
// Used by --simulate[=BRIDGES] and by tests.
//
// The bridge list: comma-separated kinds, each optionally followed by *count: "cp2110" (the
// default when empty), "ch9329,cp2110", "cp2110*2". "none" plugs nothing. A CH9329 may carry
// the UART speed its flash was programmed with, "ch9329@9600" (the meter then hears
// garbage), and ":composite" for a chip that also shows a keyboard and a mouse interface. Either
// kind may carry ":unplug=N", pulled out when its meter gets the N-th poll, whose answer never comes
// (a meter lost mid-run), with ":replug=MS" plugged back MS milliseconds later (same meter and serial,
// a new path, as a real bridge comes back), and ":serial=TEXT", the serial number the bridge reports (case
// kept; default SIM0001, SIM0002, ...). Its meter may send display frames without their checksum (":nosum")
// or damage every N-th one after the checksum was made (":corrupt=N"). A CP2110 may have been left by another
// program at other line settings (":line=7E1": data bits 5-8, parity N O E M S, stop bits 1 or 2, and "r"
// after them for RTS/CTS flow control, e.g. "8N1r").
// ":parts=FILE" or ":parts=random:NOMINAL,SPREAD%,N" (the entry's last option)
// makes its meter present parts (partscript.h).

#include "bridgeemulator.h"
#include "handoff.h"
#include "partscript.h"
#include "simbackend.h"
#include "virtualmeter.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace km::sim {

enum class BridgeKind { CP2110, CH9329 };

struct BridgeEntry {
    BridgeKind kind = BridgeKind::CP2110;
    uint32_t baud = BridgeEmulator::kMeterBaud; // CH9329: the programmed UART speed
    bool composite = false;                     // CH9329: keyboard and mouse interfaces too
    uint64_t unplugAfterPolls = 0;              // 0: stays plugged
    QString serial{};                           // empty: SIM and its place in the list
    bool sendsChecksum = true;                  // the meter's display frames carry their checksum
    uint64_t corruptEvery = 0;                  // every N-th display frame damaged (0: none)
    QString line{};                             // CP2110: the settings left in it, e.g. "7E1"
    std::vector<ScriptedPart> parts{};          // ":parts=FILE" or ":parts=random:...": presented in turn
    int replugAfterMs = -1;                     // back this long after that unplug; -1: stays out
    bool operator==(const BridgeEntry&) const = default;
};

// The bridges a list names, in order; nullopt (and *error) when it is malformed.
std::optional<std::vector<BridgeEntry>> parseBridgeEntries(const QString& bridges, QString* error = nullptr);
// The same, kinds only.
std::optional<std::vector<BridgeKind>> parseBridgeList(const QString& bridges, QString* error = nullptr);

class Simulation : public QObject {
    Q_OBJECT
public:
    static constexpr uint16_t kCP2110VID = 0x10C4, kCP2110PID = 0xEA80;
    static constexpr uint16_t kCH9329VID = 0x1A86, kCH9329PID = 0xE429;

    // Lives on the backend's (UI) thread; the backend must outlive it.
    explicit Simulation(hid::SimulatedBackend& backend, QObject* parent = nullptr);
    ~Simulation() override; // pulls out whatever is still plugged

    // Plugs the bridges a list names; false (nothing plugged) when it is malformed.
    bool plug(const QString& bridges, QString* error = nullptr);
    // One more bridge; returns its index.
    size_t add(BridgeKind kind);
    size_t add(const BridgeEntry& entry);

    size_t count() const { return m_bridges.size(); }
    BridgeKind kind(size_t i) const { return m_bridges.at(i).kind; }
    QString path(size_t i) const { return m_bridges.at(i).path; }
    bool plugged(size_t i) const { return m_bridges.at(i).plugged; }
    VirtualMeter& meter(size_t i) const { return *m_bridges.at(i).meter; }
    BridgeEmulator& chip(size_t i) const { return *m_bridges.at(i).chip; }

    // Pull bridge i out / put it back (a new chip, the same meter; the path may change).
    // UI thread. A meter's unplug knob lands here too, from any thread.
    void unplug(size_t i);
    void replug(size_t i);
    // Bridge i holds the OUT reports the host sends (a stalled write) until cleared; a
    // replugged bridge takes them again.
    void setWriteStall(size_t i, bool stalled);

private:
    struct Bridge {
        BridgeEntry entry;
        BridgeKind kind;
        QStringList otherPaths; // a composite chip's keyboard and mouse
        QString serial;
        std::shared_ptr<VirtualMeter> meter;
        std::shared_ptr<BridgeEmulator> chip;
        QString path;
        bool plugged = false;
    };
    void plugChip(size_t i);
    void takeUnplugs();

    // Bridges whose meters asked, from their lines' threads, to be pulled out; taken on ours.
    struct UnplugQueue {
        std::mutex mutex;
        std::vector<size_t> pending;
    };

    hid::SimulatedBackend& m_backend;
    std::vector<Bridge> m_bridges;
    std::shared_ptr<UnplugQueue> m_unplugs = std::make_shared<UnplugQueue>();
    ThreadPump m_unplugPump{[this] { takeUnplugs(); }};
};

} // namespace km::sim
