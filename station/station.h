// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The meters of a headless run and what becomes of their readings. A station chooses its
// meters, opens each with a selector and a session of its own, polls them until it is
// stopped (Ctrl+C, TERM, every meter ended, a sink's refusal) and closes them; each reading
// goes to the sinks in the order they were added. `km305 log` is a station with a file, a
// publisher and a printer as sinks; a sink may also drive its meters (press keys, poll).
//
// Every member runs on the thread that made the hand-off; lines for the user go to stderr.

#include "deviceselector.h"
#include "metersession.h"
#include "readinglimits.h"

#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace km {

class Handoff;
class Station;
class ThreadPump;
class TUSBPNPDetector;

// One line on stderr, "km305: " first.
void tellUser(const QString& line);

// The second line of the "No device found" message when a bridge is present but the user may
// not open it; empty when that is not the case.
QString PermissionHint(const QStringList& deniedPaths);

// One meter of a station: its device, selector and session.
class StationMeter {
public:
    StationMeter(Handoff& handoff, const THIDDeviceInfo& info);
    StationMeter(const StationMeter&) = delete;
    StationMeter& operator=(const StationMeter&) = delete;

    // As chosen; once open, the bridge's own description (serial, model).
    const THIDDeviceInfo& device() const { return m_device; }
    MeterSession& session() { return m_session; }
    const MeterSession& session() const { return m_session; }
    TDeviceSelector& selector() { return m_selector; }
    // Its stream of readings ended (count reached, bridge gone, a sink failed) or never began.
    bool ended() const { return m_ended; }
    // Its bridge was removed and the run waits for it to come back (StationOptions::awaitReturn).
    bool away() const { return m_away; }
    qint64 logged() const { return m_logged; }
    // The JSON object of the reading in `row`, made once for every sink that asks.
    QByteArray readingJson(qsizetype row);

private:
    friend class Station;
    THIDDeviceInfo m_device;
    TDeviceSelector m_selector;
    MeterSession m_session;
    QMetaObject::Connection m_onClosed;
    qint64 m_logged = 0;
    bool m_ended = false;
    bool m_away = false;
    qsizetype m_jsonRow = -1;
    QByteArray m_json;
};

// What a station hands each reading to. Every call runs on the station's thread.
class StationSink {
public:
    virtual ~StationSink() = default;
    // Before any bridge is opened: refuse what cannot work. Non-zero is the run's exit status,
    // *why the line to print.
    virtual int prepare(Station&, QString* /*why*/) { return 0; }
    // The meters that could be opened are open; readings start after every sink started.
    virtual int start(Station&, QString* /*why*/) { return 0; }
    // A row was logged in the meter's table. False ends that meter's stream, *why said.
    virtual bool reading(StationMeter&, qsizetype /*row*/, QString* /*why*/) { return true; }
    // A meter's stream ended while the run goes on.
    virtual void meterEnded(StationMeter&) {}
    // Its bridge was removed and is waited for; it came back and is open again (same session).
    virtual void meterAway(StationMeter&) {}
    virtual void meterBack(StationMeter&) {}
    // No reading will come: a later sink refused to start. Undo what start did.
    virtual void abandon() {}
    // The meters are closed: the final work. Non-zero makes the run fail.
    virtual int finish(Station&) { return 0; }
};

struct StationOptions {
    QStringList devices; // --device PATH, in order; none: the first free bridge, or every one with `all`
    bool all = false;
    int intervalMs = 1000;
    bool repeat = true;
    qint64 count = 0; // readings per meter, 0: until stopped
    Limits limits;    // every row judged against them too (none: the meter's comparator only)
    // A removed bridge does not end its meter's stream: the run goes on and reopens the meter when
    // a bridge with its serial (without one, its path) arrives; one still away at the end fails the run.
    bool awaitReturn = false;
    // The rows a meter's table keeps: every sink is done with a row once it handled it, and the
    // file or the database holds them all, so a run of any length needs the same memory.
    qsizetype rowsKept = 1024;
};

class Station {
public:
    Station(Handoff& handoff, StationOptions options);
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Picks the meters before any is opened, so every sink can check its names first. Without
    // --device or --all that is the first bridge no other km305 holds, as the window's
    // Connection button takes it. False (the reason told) when there is none.
    bool choose();
    void addSink(std::unique_ptr<StationSink> sink);

    // The whole run: sinks prepared, meters opened, sinks started, readings until stopped,
    // meters closed, sinks finished. Returns the exit status.
    int run();

    // Ends the run with status; a later non-zero status replaces an earlier one, 0 keeps what was
    // set. Safe from any thread.
    void stop(int status = 0);
    // Runs fn on the station's thread, later; safe from any thread.
    void runOnStation(std::function<void()> fn);
    // Ends one meter's stream: told (why), its session closed, the run ended with the last one.
    void endMeter(StationMeter& meter, int status, const QString& why);

    bool several() const { return m_options.all || m_options.devices.size() > 1; }
    const Limits& limits() const { return m_options.limits; }
    bool stopping() const { return m_stopping; }
    const std::vector<std::unique_ptr<StationMeter>>& meters() const { return m_meters; }
    // A line for the user, naming the meter when there are several.
    void tell(const StationMeter& meter, const QString& what) const;

    // INT/TERM seen so far; after the first ends the run, later ones call this (or nothing).
    int signalsSeen() const { return m_signalsSeen; }
    void setOnLaterSignal(std::function<void()> onSignal) { m_onLaterSignal = std::move(onSignal); }

private:
    void watch(StationMeter& meter);
    bool openMeters();
    void opened(StationMeter& meter);
    void bridgeRemoved(StationMeter& meter);
    void bridgeArrived();
    int startSinks();
    void onReading(StationMeter& meter, qsizetype row);
    void closeAll();
    bool allEnded() const;

    void runQueued();

    Handoff& m_handoff;
    StationOptions m_options;
    std::vector<std::unique_ptr<StationMeter>> m_meters;
    std::vector<std::unique_ptr<StationSink>> m_sinks;
    QStringList m_denied; // bridges present that this user may not open
    QEventLoop m_loop;
    QObject m_context; // queued calls from other threads land here
    // Calls from other threads wait here under a std::mutex and the pump wakes this thread: no Qt
    // object crosses threads, so ThreadSanitizer sees every hand-over.
    std::mutex m_queuedMutex;
    std::deque<std::function<void()>> m_queued;
    std::unique_ptr<ThreadPump> m_pump;
    int m_status = 0;
    bool m_stopping = false;
    QString m_reason; // of a single meter's end, told after the files are saved
    int m_signalsSeen = 0;
    std::function<void()> m_onLaterSignal;
    std::unique_ptr<TUSBPNPDetector> m_arrivals; // while a meter may come back
};

} // namespace km
