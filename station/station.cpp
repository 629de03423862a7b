// SPDX-License-Identifier: GPL-3.0-or-later
#include "station.h"

#include "bridgehold.h"
#include "bridgeprobe.h"
#include "handoff.h"
#include "hidseam.h"
#include "hotplugdetector.h"
#include "readingjson.h"
#include "readinglog.h"
#include "signalwatch.h"

#include <QDateTime>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace km {

// Writes one line to stderr with the "km305: " prefix; qPrintable turns the text into local 8-bit
// bytes only for the length of this call.
void tellUser(const QString& line) {
    std::fprintf(stderr, "km305: %s\n", qPrintable(line));
}

// An empty list gives an empty hint, so callers append "; " and the hint only when there is
// something to say.
QString PermissionHint(const QStringList& deniedPaths) {
    if (deniedPaths.isEmpty()) return {};
    return probe::AccessAdviceFor(deniedPaths);
}

// The selector and the session are built on the same hand-off; each meter gets its own pair, so
// meters never share open state.
StationMeter::StationMeter(Handoff& handoff, const THIDDeviceInfo& info)
    : m_device(info), m_selector(handoff), m_session(handoff) {
    // Binding makes the session open through this meter's selector, and the preferred path makes
    // that open take the chosen bridge, even one that is not present now, whose open then reports
    // why it failed.
    m_session.Bind(&m_selector);
    m_selector.SetPreferredPath(info.DevicePath);
}

// Built once per row and kept in m_json, so every sink that asks for the same row gets the same
// bytes, timestamp included; onReading sets m_jsonRow back to -1 after the table forgets rows, so
// the cache cannot outlive the rows it was made from.
QByteArray StationMeter::readingJson(qsizetype row) {
    if (row != m_jsonRow) {
        const TPanelState& panel = m_session.Panel();
        const TReadingTable& table = m_session.Table();
        // The displays and unit come from the session's current panel, and the verdicts come from
        // the table row; the time is taken when the row is first asked for, not when it was
        // logged.
        m_json = km::readingJson({m_device.DevicePath, m_device.SerialNumber, QDateTime::currentDateTime(),
                                  panel.MainDisp, panel.SubDisp, unitText(panel.Ohm, panel.UnitA),
                                  table.verdict(row), table.comparatorVerdict(row)});
        m_jsonRow = row;
    }
    return m_json;
}

// The pump's callback drains m_queued; the pump is declared after m_queuedMutex and m_queued, so
// both exist before it is constructed.
Station::Station(Handoff& handoff, StationOptions options)
    : m_handoff(handoff), m_options(std::move(options)),
      m_pump(std::make_unique<ThreadPump>([this] { runQueued(); })) {}

// This covers runs that never reach run()'s own closeAll, such as a sink's prepare refusing;
// closeAll cuts each closed connection first, so teardown never enters bridgeRemoved.
Station::~Station() {
    closeAll();
}

bool Station::choose() {
    // A backend that reports a reason is told, and nothing is listed.
    if (const QString why = hid::backend().unavailable(); !why.isEmpty()) {
        tellUser(why);
        return false;
    }
    // This selector only lists bridges; each chosen meter gets a selector of its own later.
    TDeviceSelector scout(m_handoff);
    THIDDeviceInfoList present = scout.GetDevices(DMCH9329);
    // The two models are listed one after the other, so with --all the meters follow that order.
    for (const THIDDeviceInfo& d : scout.GetDevices(DMCP2110))
        present.push_back(d);
    // The denied paths feed the permission hint, both here and in openMeters when a meter's own
    // selector found none.
    for (const THIDDeviceInfo& d : scout.DeniedDevices())
        m_denied << d.DevicePath;

    std::vector<THIDDeviceInfo> chosen;
    // With --device the given order is kept, and a path given twice gives two meters. A path not
    // present still becomes a meter, carrying only its path, so its open reports the reason.
    if (!m_options.devices.isEmpty()) {
        for (const QString& path : m_options.devices) {
            auto it = std::find_if(present.begin(), present.end(),
                                   [&](const THIDDeviceInfo& d) { return d.DevicePath == path; });
            THIDDeviceInfo info;
            if (it != present.end())
                info = *it;
            else
                info.DevicePath = path; // not present now: its open says why
            chosen.push_back(info);
        }
    } else {
        // Bridges another km305 holds are left out; with --all each one is told, and without it
        // they are passed over silently.
        THIDDeviceInfoList free;
        for (const THIDDeviceInfo& d : present) {
            if (!TDeviceSelector::HeldElsewhere(d.DevicePath))
                free.push_back(d);
            else if (m_options.all)
                tellUser(hid::HeldMessage(d.DevicePath));
        }
        if (m_options.all) {
            chosen.assign(free.begin(), free.end());
        } else if (free.empty()) {
            // Let the open of a held bridge say so.
            if (!present.empty()) chosen.push_back(present.front());
        } else {
            // present counts held bridges too. With two bridges, one of them held, the note still
            // appears and names the free one.
            if (present.size() > 1)
                tellUser(QStringLiteral("several bridges present; using %1 (choose one with --device PATH)")
                             .arg(free.front().DevicePath));
            chosen.push_back(free.front());
        }
    }
    for (const THIDDeviceInfo& info : chosen)
        m_meters.push_back(std::make_unique<StationMeter>(m_handoff, info));
    // Reached only when nothing was chosen; the reason gets the permission hint when some bridge
    // was denied.
    if (!m_meters.empty()) return true;
    QString why = QStringLiteral("no bridge could be opened");
    const QString hint = PermissionHint(m_denied);
    if (!hint.isEmpty()) why += QStringLiteral("; ") + hint;
    tellUser(why);
    return false;
}

void Station::addSink(std::unique_ptr<StationSink> sink) {
    m_sinks.push_back(std::move(sink));
}

void Station::tell(const StationMeter& meter, const QString& what) const {
    // several() depends on the options, not on how many meters opened, so a run given two --device
    // paths prefixes the path even when only one of them opened.
    tellUser(several() ? QStringLiteral("%1: %2").arg(meter.device().DevicePath, what) : what);
}

// The callable waits in m_queued under the mutex; post then wakes the station's thread, which runs
// runQueued.
void Station::runOnStation(std::function<void()> fn) {
    {
        const std::lock_guard lock(m_queuedMutex);
        m_queued.push_back(std::move(fn));
    }
    m_pump->post();
}

void Station::runQueued() {
    // The queue is swapped out under the lock and run outside it, so a callable that calls
    // runOnStation does not deadlock; what it queues runs on the next wake.
    std::deque<std::function<void()>> due;
    {
        const std::lock_guard lock(m_queuedMutex);
        due.swap(m_queued);
    }
    for (auto& fn : due)
        fn();
}

void Station::stop(int status) {
    // From another thread the call is sent back to the station's thread, the one that owns
    // m_context, and the status is applied there.
    if (QThread::currentThread() != m_context.thread()) {
        runOnStation([this, status] { stop(status); });
        return;
    }
    // The status is taken before the m_stopping check, so a later non-zero status replaces an
    // earlier one even after the run is already ending.
    if (status != 0) m_status = status;
    if (m_stopping) return;
    m_stopping = true;
    // The quit waits for a zero timer, so a stop that comes before m_loop.exec() still ends the
    // loop once it starts; a quit called directly before exec would be lost.
    QTimer::singleShot(0, &m_context, [this] { m_loop.quit(); });
}

bool Station::allEnded() const {
    // With no meters this is true, as all_of is on an empty range.
    return std::all_of(m_meters.begin(), m_meters.end(), [](const auto& m) { return m->m_ended; });
}

void Station::endMeter(StationMeter& meter, int status, const QString& why) {
    // Ending twice does nothing: the status, the reason and the sinks' meterEnded are each applied
    // once.
    if (meter.m_ended) return;
    meter.m_ended = true;
    // The closed connection is cut before the session closes, so closing is not taken for a
    // removed bridge.
    QObject::disconnect(meter.m_onClosed);
    if (status != 0) m_status = status;
    // With one meter the reason is kept in m_reason and run tells it after the loop is over; with
    // several it is told now, prefixed with the path.
    if (!why.isEmpty()) {
        if (several())
            tell(meter, why);
        else
            m_reason = why;
    }
    // Not from inside the session's own signal.
    QTimer::singleShot(0, &meter.m_session, [&meter] { meter.m_session.Close(); });
    // While the run is stopping the sinks get no meterEnded, because their finish follows anyway.
    if (!m_stopping)
        for (auto& sink : m_sinks)
            sink->meterEnded(meter);
    // stop() with 0 keeps any status already set, so the run's status is the worst one a meter
    // left.
    if (allEnded()) stop();
}

void Station::onReading(StationMeter& meter, qsizetype row) {
    // Readings that arrive after the stop, or after this meter ended, reach no sink.
    if (m_stopping || meter.m_ended) return;
    // A sink that fails ends the stream, but the reading still reaches every other sink: a row
    // the file could not take is printed and published, and kept by the file's sink for the final save.
    QStringList failures;
    for (auto& sink : m_sinks) {
        QString why;
        if (!sink->reading(meter, row, &why)) failures << why;
    }
    // Each failure reason is kept and joined with "; ", and the meter ends with status 1.
    if (!failures.isEmpty()) {
        endMeter(meter, 1, failures.join(QStringLiteral("; ")));
        return;
    }
    // Every sink is done with the row; one a sink refused stays for the file's final save.
    if (meter.m_session.Table().recordCount() >= m_options.rowsKept) {
        meter.m_session.ForgetRows();
        meter.m_jsonRow = -1;
    }
    // m_logged only counts when count is set, because of the short-circuit. With count 3 the third
    // reading ends the meter with status 0.
    if (m_options.count > 0 && ++meter.m_logged >= m_options.count) endMeter(meter, 0, {});
}

void Station::watch(StationMeter& meter) {
    MeterSession& session = meter.m_session;
    // The connections are made before Open in openMeters, so signals the session sends while
    // opening are not missed.
    session.SetInterval(m_options.intervalMs);
    session.SetRepeat(m_options.repeat);
    if (m_options.limits.isSet()) session.Table().setLimits(m_options.limits);
    // m_context is the receiver, so these handlers run on the station's thread and can be cut
    // together with the station's other connections.
    QObject::connect(&session, &MeterSession::readingLogged, &m_context,
                     [this, &meter](qsizetype row) { onReading(meter, row); });
    // Told once per silent stretch; a meter that never answered ends its stream.
    QObject::connect(&session, &MeterSession::meterSilent, &m_context, [this, &meter] {
        const QString why = probe::MeterSilentMessage(meter.m_device.Model, MeterSession::kSilentPolls);
        // A meter that never answered ends with status 1; one that answered before is only warned
        // and keeps polling until meterAnswered.
        if (!meter.m_session.Silence().EverAnswered())
            endMeter(meter, 1, why);
        else
            tell(meter, why);
    });
    QObject::connect(&session, &MeterSession::meterAnswered, &m_context,
                     [this, &meter] { tell(meter, QStringLiteral("the meter answers again")); });
}

// Every meter is opened before any logs; one that cannot be says why and the rest go on.
bool Station::openMeters() {
    // Each meter is opened in order, and a failure does not stop the others.
    for (auto& meterPtr : m_meters) {
        StationMeter& meter = *meterPtr;
        watch(meter);
        if (!meter.m_session.Open()) {
            // The meter is marked ended directly instead of through endMeter, so the sinks get no
            // meterEnded, the run does not stop, and no close is scheduled for a session that
            // never opened.
            meter.m_ended = true;
            QString why = OpenFailureText(meter.m_selector.LastOpenFailure());
            // When the selector gives no text, the fallback names the path only when the user
            // chose paths or there are several meters.
            if (why.isEmpty())
                why = several() || !m_options.devices.isEmpty()
                          ? QStringLiteral("cannot open %1").arg(meter.m_device.DevicePath)
                          : QStringLiteral("no bridge could be opened");
            QStringList deniedHere;
            for (const THIDDeviceInfo& d : meter.m_selector.DeniedDevices())
                deniedHere << d.DevicePath;
            // Denied paths this meter's own selector saw come first; when it saw none, those found
            // by choose() are used.
            const QString hint = PermissionHint(deniedHere.isEmpty() ? m_denied : deniedHere);
            if (!hint.isEmpty()) why += QStringLiteral("; ") + hint;
            tellUser(why);
            // The run will fail, but the meters that did open still log.
            m_status = 1;
            continue;
        }
        opened(meter);
    }
    // True when at least one meter opened.
    return !allEnded();
}

void Station::opened(StationMeter& meter) {
    // The chosen record is replaced by what the open bridge reports, so the serial and model used
    // later (and by bridgeArrived) are the bridge's own.
    meter.m_device = meter.m_selector.ActiveDevice();
    // Said now: the silence that may follow would name the wrong cause.
    if (!meter.m_session.LinkConfigured())
        tell(meter, probe::LinkConfigFailedMessage(meter.m_session.LinkSettings().baud));
    // The connection is kept in m_onClosed so that endMeter, closeAll and bridgeRemoved can cut it
    // before they close the session themselves.
    meter.m_onClosed = QObject::connect(&meter.m_session, &MeterSession::closed, &m_context,
                                        [this, &meter] { bridgeRemoved(meter); });
}

void Station::bridgeRemoved(StationMeter& meter) {
    // Without awaitReturn a removed bridge ends its meter with status 1.
    if (!m_options.awaitReturn) {
        endMeter(meter, 1, QStringLiteral("the bridge was removed"));
        return;
    }
    // A second closed signal, or one for a meter already ended, is ignored.
    if (meter.m_ended || meter.m_away) return;
    QObject::disconnect(meter.m_onClosed);
    meter.m_away = true;
    tell(meter, QStringLiteral("the bridge was removed; it is taken up again when it comes back"));
    // One detector, made at the first removal, serves every away meter until run resets it after
    // the loop.
    if (!m_arrivals) {
        m_arrivals = std::make_unique<TUSBPNPDetector>(TGUIDList{GUID_DEVINTERFACE_HID});
        // Queued: the arrival is handled once the detector's own dispatch is over.
        m_arrivals->SetOnArrived([this](const THIDDeviceInfo&) {
            QMetaObject::invokeMethod(
                &m_context, [this] { bridgeArrived(); }, Qt::QueuedConnection);
        });
    }
    // Sinks get meterAway only while the run goes on.
    if (!m_stopping)
        for (auto& sink : m_sinks)
            sink->meterAway(meter);
    // One that came back before the watch began.
    QMetaObject::invokeMethod(
        &m_context, [this] { bridgeArrived(); }, Qt::QueuedConnection);
}

// The bridges are listed as the selector sees them, so a composite chip's keyboard, which
// shares its serial, is never taken for it.
void Station::bridgeArrived() {
    // After the stop, arrivals reopen nothing.
    if (m_stopping) return;
    for (auto& meterPtr : m_meters) {
        StationMeter& meter = *meterPtr;
        if (!meter.m_away || meter.m_ended) continue;
        // `was` refers to the meter's m_device, which opened() overwrites; its path is copied
        // before that happens.
        const THIDDeviceInfo& was = meter.m_device;
        THIDDeviceInfoList present = meter.m_selector.GetDevices(was.Model);
        auto it = std::find_if(present.begin(), present.end(), [&](const THIDDeviceInfo& d) {
            // With a serial, the match needs the same serial, vendor and product at any path;
            // without one, only the same path matches.
            return was.SerialNumber.isEmpty()
                       ? d.DevicePath == was.DevicePath
                       : d.SerialNumber == was.SerialNumber && d.VendorID == was.VendorID &&
                             d.ProductID == was.ProductID;
        });
        if (it == present.end()) continue;
        const QString path = it->DevicePath;
        // Two meters with one serial: the one reopened there first keeps it.
        if (std::any_of(m_meters.begin(), m_meters.end(), [&](const auto& m) {
                return m.get() != &meter && !m->m_away && !m->m_ended && m->m_device.DevicePath == path;
            }))
            continue;
        meter.m_selector.SetPreferredPath(path);
        // A failed open is told and the meter stays away, so the next arrival tries again.
        if (!meter.m_session.Open()) {
            QString why = OpenFailureText(meter.m_selector.LastOpenFailure());
            tell(meter, why.isEmpty()
                            ? QStringLiteral("the bridge is back at %1 but cannot be opened").arg(path)
                            : why);
            continue;
        }
        const QString wasAt = was.DevicePath; // `was` is the meter's own record, which opening renews
        meter.m_away = false;
        opened(meter);
        // A new path is always told with the path first, even with a single meter, so the user
        // sees where the bridge is now.
        if (path == wasAt)
            tell(meter, QStringLiteral("the bridge is back"));
        else
            tellUser(QStringLiteral("%1: the bridge is back (it was %2)").arg(path, wasAt));
        // Sinks get meterBack even while stopping.
        for (auto& sink : m_sinks)
            sink->meterBack(meter);
    }
}

// Every sink starts, or none: one that cannot undoes the others before a reading is taken.
int Station::startSinks() {
    // Sinks start in the order they were added. The first refusal calls abandon on every sink, the
    // refusing one and those not yet started included, then closes all meters.
    for (auto& sink : m_sinks) {
        QString why;
        if (const int status = sink->start(*this, &why); status != 0) {
            for (auto& other : m_sinks)
                other->abandon();
            closeAll();
            tellUser(why);
            return status;
        }
    }
    return 0;
}

void Station::closeAll() {
    // Each connection is cut before its session closes, so closing is not taken for a removed
    // bridge.
    for (auto& meter : m_meters) {
        QObject::disconnect(meter->m_onClosed);
        meter->m_session.Close();
    }
}

int Station::run() {
    // The first refusal returns before any bridge is opened; no sink's abandon or finish is
    // called.
    for (auto& sink : m_sinks) {
        QString why;
        if (const int status = sink->prepare(*this, &why); status != 0) {
            tellUser(why);
            return status;
        }
    }
    // The first INT/TERM ends the run; later ones go to whoever is still waiting.
    SignalWatch signalWatch([this] {
        ++m_signalsSeen;
        if (m_onLaterSignal)
            m_onLaterSignal();
        else
            stop();
    });
    // When no meter opened, the reasons have already been told in openMeters, and the sinks are
    // neither started nor finished.
    if (!openMeters()) {
        closeAll();
        return 1;
    }
    if (const int status = startSinks(); status != 0) return status;

    // Runs until stop() quits it: every meter ended, a signal, or a stop from a sink or another
    // thread.
    m_loop.exec();

    // The detector goes first, so no arrival is queued while the meters close.
    m_arrivals.reset();
    // A meter still away makes the run fail, unless an earlier status already did.
    if (std::any_of(m_meters.begin(), m_meters.end(), [](const auto& m) { return m->m_away; }) &&
        m_status == 0)
        m_status = 1;
    closeAll();
    // The single meter's reason is told after the meters close and before the sinks finish.
    if (!m_reason.isEmpty()) tellUser(m_reason);
    for (auto& sink : m_sinks)
        if (sink->finish(*this) != 0 && m_status == 0) m_status = 1;
    return m_status;
}

} // namespace km
