// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli.h"

#include "deviceselector.h"
#include "handoff.h"
#include "hidseam.h"
#include "historysink.h"
#include "logfiles.h"
#include "printsink.h"
#if KM305_PUBLISH
#include "publishsink.h"
#endif
#include "safefile.h"
#if KM305_SERVE
#include "servesink.h"
#endif
#include "simbackend.h"
#include "simulation.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>

namespace km {

namespace {

// Any model other than DMCP2110 is named CH9329. Only the two models that the listing loops visit
// reach here.
QString modelName(TDeviceModel m) {
    return m == DMCP2110 ? QStringLiteral("CP2110") : QStringLiteral("CH9329");
}

} // namespace

// The simulated backend is installed with hid::setBackend before the Simulation is built on it.
// The session owns both of them.
SimulationSession::SimulationSession() : m_backend(std::make_unique<hid::SimulatedBackend>()) {
    hid::setBackend(m_backend.get());
    m_sim = std::make_unique<sim::Simulation>(*m_backend);
}

// The Simulation is destroyed first, while the backend it was built on still exists. Then hid's
// backend pointer is cleared, before the member backend is freed after this body.
SimulationSession::~SimulationSession() {
    m_sim.reset();
    hid::setBackend(nullptr);
}

bool SimulationSession::plug(const QString& bridges, QString* error) {
    return m_sim->plug(bridges, error);
}

// A plug that fails leaves m_simulation in place, so the simulated backend stays installed until
// this ModeSetup is destroyed. The trace file is opened only once the simulation is up.
bool ModeSetup::start(const TCliOptions& o) {
    if (o.simulate) {
        m_simulation = std::make_unique<SimulationSession>();
        QString error;
        if (!m_simulation->plug(o.simulateBridges, &error)) {
            tellUser(QStringLiteral("--simulate: %1").arg(error));
            return false;
        }
    }
    QString error;
    // An empty --trace opens no file.
    if (!o.trace.isEmpty() && !hid::setTraceFile(o.trace, &error)) {
        tellUser(QStringLiteral("--trace: %1").arg(error));
        return false;
    }
    return true;
}

// Closing the trace by setting an empty name reports whether every line was written. On failure a
// successful run becomes status 1 and a failing run keeps its own status: 0 gives 1, 3 gives 3.
int ModeSetup::end(int status) {
    QString error;
    if (hid::setTraceFile(QString(), &error)) return status;
    tellUser(QStringLiteral("--trace: %1").arg(error));
    return status == 0 ? 1 : status;
}

// Closes the trace again in case end() was never reached, ignoring any error. The simulation
// session member goes after this body.
ModeSetup::~ModeSetup() {
    hid::setTraceFile(QString());
}

int RunList(const TCliOptions&, Handoff& handoff) {
    // The backend's reason for being unavailable is told, and the run fails before any selector is
    // made.
    if (const QString why = hid::backend().unavailable(); !why.isEmpty()) {
        tellUser(why);
        return 1;
    }
    TDeviceSelector selector(handoff);
    QStringList denied;
    for (TDeviceModel m : {DMCH9329, DMCP2110}) {
        for (const THIDDeviceInfo& d : selector.GetDevices(m)) {
            // One tab-separated line per bridge, CH9329s first: model, path, vendor and product
            // IDs as four hex digits each, then the serial.
            std::printf("%s\t%s\t%04x:%04x\t%s\n", qPrintable(modelName(m)), qPrintable(d.DevicePath),
                        d.VendorID, d.ProductID, qPrintable(d.SerialNumber));
        }
    }
    for (const THIDDeviceInfo& d : selector.DeniedDevices())
        denied << d.DevicePath;
    // Flushed so that the listing is out before any permission hint goes to stderr.
    std::fflush(stdout);
    const QString hint = PermissionHint(denied);
    if (!hint.isEmpty()) tellUser(hint);
    // The run succeeds even when nothing was listed or some bridges were denied.
    return 0;
}

namespace {

// log's composition: the station with the file, the broker and the screen as sinks, and
// `extra` (if any) between the broker and the screen; awaitReturn: a removed bridge is waited for.
int RunStation(const TCliOptions& o, Handoff& handoff, std::unique_ptr<StationSink> extra,
               bool awaitReturn = false) {
    // Refused before any bridge is looked at.
#if KM305_PUBLISH
    std::unique_ptr<PublishSink> publish;
    // A publish URL the sink cannot take gives status 2 before station.choose() is called. A
    // failed bridge choice gives 1.
    if (!o.publishUrl.isEmpty()) {
        QString why;
        publish = PublishSink::create({o.publishUrl, o.publishQos, o.publishCa, o.publishDrainSeconds}, &why);
        if (!publish) {
            tellUser(why);
            return 2;
        }
    }
#endif
    Station station(handoff, {o.devices, o.all, o.intervalMs, o.repeat, o.count, o.limits, awaitReturn});
    if (!station.choose()) return 1;
    // On disk first, then to the broker, then on the screen: every row shown is already in the file.
    if (!o.output.isEmpty())
        station.addSink(std::make_unique<JournalSink>(o.output, o.existingOutput, o.rotation));
    // In the database before it is published or shown.
    if (o.store.isSet())
        station.addSink(
            std::make_unique<HistorySink>(o.store, QCoreApplication::arguments().mid(1).join(u' ')));
#if KM305_PUBLISH
    if (publish) station.addSink(std::move(publish));
#endif
    if (extra) station.addSink(std::move(extra));
    // The screen sink is always added last, after every other sink.
    station.addSink(
        std::make_unique<PrintSink>(o.jsonl ? PrintSink::Format::JsonLines : PrintSink::Format::Rows));
    return station.run();
}

#if KM305_SERVE
// The paths in `km305 list` order (those not present last, as given), so ports follow that order.
QStringList inListOrder(const QStringList& paths, Handoff& handoff) {
    TDeviceSelector selector(handoff);
    QStringList listed;
    for (TDeviceModel m : {DMCH9329, DMCP2110})
        for (const THIDDeviceInfo& d : selector.GetDevices(m))
            listed << d.DevicePath;
    QStringList ordered = paths;
    std::stable_sort(ordered.begin(), ordered.end(), [&listed](const QString& a, const QString& b) {
        // Casting to size_t turns indexOf's -1 into the largest value, so absent paths sort last,
        // and stable_sort keeps equal keys in the order given. For example, listed [A, B] and
        // paths [X, B, A] give [B, A, X].
        return size_t(listed.indexOf(a)) < size_t(listed.indexOf(b)); // absent (-1) last
    });
    return ordered;
}
#endif

} // namespace

int RunLog(const TCliOptions& o, Handoff& handoff) {
    return RunStation(o, handoff, nullptr);
}

int RunServe(const TCliOptions& o, Handoff& handoff) {
#if KM305_SERVE
    ListenAddress listen;
    QString why;
    // An empty --listen keeps ListenAddress's default. A bad one gives status 2 before any bridge
    // is chosen.
    if (!o.listen.isEmpty() && !parseListenAddress(o.listen, &listen, &why)) {
        tellUser(QStringLiteral("--listen: %1").arg(why));
        return 2;
    }
    // A copy with the devices reordered; every other option passes through unchanged.
    TCliOptions served = o;
    served.devices = inListOrder(o.devices, handoff);
    return RunStation(
        served, handoff,
        std::make_unique<ServeSink>(listen, QByteArrayLiteral(KM305_VERSION), o.clientTimeoutMs, o.announce),
        true);
#else
    Q_UNUSED(o);
    Q_UNUSED(handoff);
    tellUser(QStringLiteral("serve is not available in this build"));
    return 2;
#endif
}

int RunConvert(const TCliOptions& o) {
    // Usage errors give status 2 and a failed conversion gives 1.
    if (o.positional.size() != 2) {
        tellUser(QStringLiteral("convert needs IN and OUT"));
        return 2;
    }
    const QString in = o.positional[0], out = o.positional[1];
    // A name that exists is taken as it is: no ".xls" is added beside a FIFO or a device.
    QString notFile;
    if (!checkRegularTarget(followLinks(out), &notFile)) {
        tellUser(notFile);
        return 2;
    }
    const FileResult result = convertFile(in, out, o.limits);
    // Notes are told even when the conversion succeeds, each prefixed by the input's name.
    for (const QString& note : result.notes)
        tellUser(QStringLiteral("%1: %2").arg(in, note));
    if (result.ok) return 0;
    tellUser(result.reason);
    return 1;
}

} // namespace km
