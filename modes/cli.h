// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The modes of km305 that need no display: list, log and convert, plus the pieces
// the window shares with them (--simulate, --trace).

#include "historystore.h"
#include "journalsink.h"
#include "outputjournal.h"
#include "readinglimits.h"
#include "station.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace km {

class Handoff;
namespace hid {
class SimulatedBackend;
}
namespace sim {
class Simulation;
}

// Virtual bridges for --simulate[=BRIDGES]: installs a simulated HID backend for as long
// as it lives. Create it on the UI thread before any device object.
class SimulationSession {
public:
    SimulationSession();
    ~SimulationSession(); // restores the real backend
    SimulationSession(const SimulationSession&) = delete;
    SimulationSession& operator=(const SimulationSession&) = delete;

    bool plug(const QString& bridges, QString* error);
    sim::Simulation& simulation() { return *m_sim; }

private:
    std::unique_ptr<hid::SimulatedBackend> m_backend;
    std::unique_ptr<sim::Simulation> m_sim;
};

struct TCliOptions {
    bool simulate = false;
    QString simulateBridges; // empty: one CP2110
    QString trace;           // --trace FILE
    QStringList devices;     // --device PATH, in order; the window takes the first
    bool all = false;        // --all: every bridge present
    int intervalMs = 1000;
    qint64 count = 0; // 0: until stopped
    bool repeat = true;
    QString output;
    ExistingOutput existingOutput = ExistingOutput::Refuse; // --append, --overwrite
    Rotation rotation;                                      // --rotate daily|SIZE
    bool jsonl = false;          // --format jsonl: one JSON object per reading on stdout
    QString publishUrl;          // --publish mqtt[s]://HOST[:PORT]/PREFIX, checked by the parser
    int publishQos = 0;          // --publish-qos
    QString publishCa;           // --publish-ca FILE: a PEM bundle to trust (mqtts:// only)
    int publishDrainSeconds = 5; // --publish-drain: the broker's while to take what is queued at the end
    QString listen;              // --listen ADDR:PORT (serve), checked by the parser; empty: 127.0.0.1:5025
    int clientTimeoutMs = 60000; // --client-timeout S (serve); 0: none
    bool announce = true;        // serve: DNS-SD over mDNS unless --no-announce (never on loopback)
    QStringList positional;      // convert IN OUT; stats FILE...
    // --limits LO:HI, or --nominal N --tolerance T (log, serve, stats): every meter's table
    // judges its rows with them (TReadingTable::setLimits).
    Limits limits;
    // --store URL (log, serve: off unless given; history, stats: the station's own file unless given).
    history::StoreTarget store;
    history::HistoryFilter filter; // --lot, --part, --meter, --since, --until (history, stats --store)
    bool csv = false;              // history --format csv

    // One logger run over several meters: a device column and one output file per meter.
    bool severalMeters() const { return all || devices.size() > 1; }
};

// --simulate and --trace, for every mode that talks to bridges: made once, before the hand-off
// and whatever device object the mode makes, and ended after them.
class ModeSetup {
public:
    ModeSetup() = default;
    ~ModeSetup(); // the trace file closed, the real backend back
    ModeSetup(const ModeSetup&) = delete;
    ModeSetup& operator=(const ModeSetup&) = delete;

    // False (the reason told) when the bridges or the trace file cannot be had.
    bool start(const TCliOptions& o);
    // The run's status, made a failure when the trace lost lines.
    static int end(int status);

private:
    std::unique_ptr<SimulationSession> m_simulation;
};

// Each returns the exit status; reasons go to stderr as one line. The hand-off is the
// composition root's (made on this thread); the mode's ModeSetup is already made.
int RunList(const TCliOptions& o, Handoff& handoff);
int RunLog(const TCliOptions& o, Handoff& handoff);
// log's run with every meter also served as a SCPI instrument on a TCP port of its own.
int RunServe(const TCliOptions& o, Handoff& handoff);
int RunConvert(const TCliOptions& o);

} // namespace km
