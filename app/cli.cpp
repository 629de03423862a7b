#include "cli.h"

#include "bridgeprobe.h"
#include "csvexport.h"
#include "deviceselector.h"
#include "handoff.h"
#include "hidseam.h"
#include "logfiles.h"
#include "metersession.h"
#include "readingtable.h"
#include "rowjournal.h"
#include "simbackend.h"
#include "simulation.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace km {

namespace {

void fail(const QString& reason) {
    std::fprintf(stderr, "km305: %s\n", qPrintable(reason));
}

// Ctrl+C and SIGTERM end the event loop through a socket pair, the one safe way
// out of a signal handler.
int g_signalFds[2] = {-1, -1};
void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalFds[1], &c, 1);
}

class SignalWatch {
public:
    explicit SignalWatch(std::function<void()> onStop) {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalFds) != 0) return;
        m_notifier = std::make_unique<QSocketNotifier>(g_signalFds[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [onStop] {
            char c;
            [[maybe_unused]] ssize_t n = ::read(g_signalFds[0], &c, 1);
            onStop();
        });
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, &m_oldInt);
        sigaction(SIGTERM, &sa, &m_oldTerm);
    }
    ~SignalWatch() {
        if (!m_notifier) return;
        sigaction(SIGINT, &m_oldInt, nullptr);
        sigaction(SIGTERM, &m_oldTerm, nullptr);
        m_notifier.reset();
        ::close(g_signalFds[0]);
        ::close(g_signalFds[1]);
        g_signalFds[0] = g_signalFds[1] = -1;
    }

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
};

// One row as the text log holds it (the same bytes Save writes for that row).
QByteArray textLine(const TReadingTable& t, qsizetype row) {
    QByteArray out;
    AppendTextLogRow(out, t, row);
    return out;
}

// The logger's --output: every row on disk as it comes (see TRowJournal). An XML packet
// cannot grow row by row, so its rows go to FILE.journal.txt until the clean end writes
// the packet and removes the journal. Text logs are rewritten at the end by Save itself.
class Journal {
public:
    bool open(const QString& path, QString* error) {
        m_csv = lowerExtension(path) == QLatin1String(".csv");
        if (m_csv) {
            m_target = path;
        } else {
            const SaveTarget target = resolveSaveTarget(path);
            m_target = target.fileName;
            m_xml = target.format == LogFormat::Xml;
        }
        return m_rows.open(m_xml ? m_target + QStringLiteral(".journal.txt") : m_target,
                           TReadingTable::columnTitles(), error);
    }
    bool append(const TReadingTable& t, qsizetype row, QString* error) {
        return m_rows.append(t, row, error);
    }

    // The clean end: CSV closed; the others written atomically as Save writes them.
    bool finish(const TReadingTable& t, QString* error) {
        const QString journal = m_rows.fileName();
        if (!m_rows.close()) {
            *error = QStringLiteral("%1: the last rows could not be written").arg(journal);
            return false;
        }
        if (m_csv) return true;
        const FileResult r = DBToFiles(t, m_target);
        if (!r.ok) {
            *error = r.reason.isEmpty() ? saveMessage(r) : r.reason;
            return false;
        }
        if (m_xml) QFile::remove(journal);
        return true;
    }

private:
    QString m_target;
    bool m_csv = false;
    bool m_xml = false;
    TRowJournal m_rows;
};

// --simulate and --trace, shared by every mode without a window.
struct ModeSetup {
    std::unique_ptr<SimulationSession> simulation;
    bool start(const TCliOptions& o) {
        if (o.simulate) {
            simulation = std::make_unique<SimulationSession>();
            QString error;
            if (!simulation->plug(o.simulateBridges, &error)) {
                fail(QStringLiteral("--simulate: %1").arg(error));
                return false;
            }
        }
        if (!o.trace.isEmpty() && !hid::setTraceFile(o.trace)) {
            fail(QStringLiteral("--trace: cannot write %1").arg(o.trace));
            return false;
        }
        return true;
    }
    ~ModeSetup() { hid::setTraceFile(QString()); }
};

QString modelName(TDeviceModel m) {
    return m == DMCP2110 ? QStringLiteral("CP2110") : QStringLiteral("CH9329");
}

} // namespace

SimulationSession::SimulationSession() : m_backend(std::make_unique<hid::SimulatedBackend>()) {
    hid::setBackend(m_backend.get());
    m_sim = std::make_unique<sim::Simulation>(*m_backend);
}

SimulationSession::~SimulationSession() {
    m_sim.reset();
    hid::setBackend(nullptr);
}

bool SimulationSession::plug(const QString& bridges, QString* error) {
    return m_sim->plug(bridges, error);
}

QString PermissionHint(const QStringList& deniedPaths) {
    if (deniedPaths.isEmpty()) return {};
    return QStringLiteral("No permission to open %1: install the udev rule 70-km305.rules "
                          "(cmake --install) and plug the meter in again.")
        .arg(deniedPaths.join(QStringLiteral(", ")));
}

int RunList(const TCliOptions& o, Handoff& handoff) {
    ModeSetup setup;
    if (!setup.start(o)) return 2;
    TDeviceSelector selector(handoff);
    QStringList denied;
    for (TDeviceModel m : {DMCH9329, DMCP2110}) {
        for (const THIDDeviceInfo& d : selector.GetDevices(m)) {
            std::printf("%s\t%s\t%04x:%04x\t%s\n", qPrintable(modelName(m)), qPrintable(d.DevicePath),
                        d.VendorID, d.ProductID, qPrintable(d.SerialNumber));
        }
    }
    for (const THIDDeviceInfo& d : selector.DeniedDevices())
        denied << d.DevicePath;
    std::fflush(stdout);
    const QString hint = PermissionHint(denied);
    if (!hint.isEmpty()) fail(hint);
    return 0;
}

int RunLog(const TCliOptions& o, Handoff& handoff) {
    ModeSetup setup;
    if (!setup.start(o)) return 2;

    Journal journal;
    if (!o.output.isEmpty()) {
        QString error;
        if (!journal.open(o.output, &error)) {
            fail(QStringLiteral("--output: %1").arg(error));
            return 2;
        }
    }

    TDeviceSelector selector(handoff);
    MeterSession session(handoff);
    session.Bind(&selector);
    session.SetInterval(o.intervalMs);
    session.SetRepeat(o.repeat);
    const TReadingTable& table = session.Table();

    int status = 0;
    bool stopping = false;
    QString reason;
    auto stop = [&](int code, const QString& why) {
        if (stopping) return;
        stopping = true;
        status = code;
        reason = why;
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    };

    qint64 logged = 0;
    QObject::connect(&session, &MeterSession::readingLogged, [&](qsizetype row) {
        if (stopping) return;
        // On disk first, then on the screen: every row printed is already in the file.
        if (!o.output.isEmpty()) {
            QString error;
            if (!journal.append(table, row, &error)) {
                stop(1, QStringLiteral("--output: %1").arg(error));
                return;
            }
        }
        const QByteArray line = textLine(table, row);
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        if (o.count > 0 && ++logged >= o.count) stop(0, {});
    });
    // Told once per silent stretch; a meter that never answered ends the run.
    QObject::connect(&session, &MeterSession::meterSilent, [&] {
        const QString why =
            probe::MeterSilentMessage(selector.ActiveDevice().Model, MeterSession::kSilentPolls);
        if (!session.Silence().EverAnswered())
            stop(1, why);
        else
            fail(why);
    });
    QObject::connect(&session, &MeterSession::meterAnswered,
                     [] { fail(QStringLiteral("the meter answers again")); });
    const QMetaObject::Connection onClosed = QObject::connect(&session, &MeterSession::closed, [&] {
        if (!stopping) stop(1, QStringLiteral("the bridge was removed"));
    });

    if (!o.device.isEmpty()) selector.SetPreferredPath(o.device);
    selector.SetChooser([](int initialModel, bool, const TDeviceLister& lister) {
        // No one to ask: take the first bridge and say how to pick another.
        QStringList paths = lister(initialModel);
        if (paths.isEmpty()) paths = lister(initialModel == DMCH9329 ? DMCP2110 : DMCH9329);
        if (paths.isEmpty()) return QString();
        fail(QStringLiteral("several bridges present; using %1 (choose one with --device PATH)")
                 .arg(paths.first()));
        return paths.first();
    });

    SignalWatch signalWatch([&] { stop(0, {}); });
    if (!session.Open()) {
        QStringList denied;
        for (const THIDDeviceInfo& d : selector.DeniedDevices())
            denied << d.DevicePath;
        QString why = o.device.isEmpty() ? QStringLiteral("no bridge could be opened")
                                         : QStringLiteral("cannot open %1").arg(o.device);
        const QString hint = PermissionHint(denied);
        if (!hint.isEmpty()) why += QStringLiteral("; ") + hint;
        fail(why);
        return 1;
    }

    QCoreApplication::exec();

    QObject::disconnect(onClosed);
    session.Close();
    if (!o.output.isEmpty()) {
        QString error;
        if (!journal.finish(table, &error)) {
            fail(QStringLiteral("--output: %1").arg(error));
            if (status == 0) status = 1;
        }
    }
    if (!reason.isEmpty()) fail(reason);
    return status;
}

int RunConvert(const TCliOptions& o) {
    if (o.positional.size() != 2) {
        fail(QStringLiteral("convert needs IN and OUT"));
        return 2;
    }
    const QString in = o.positional[0], out = o.positional[1];
    // Load as Open does; nothing is written when that fails.
    TReadingTable table;
    const FileResult load = AnyToCds(in, table);
    if (!load.ok) {
        fail(QStringLiteral("%1 %2").arg(QLatin1String(kLoadFailedText), load.reason));
        return 1;
    }
    if (lowerExtension(out) == QLatin1String(".csv")) {
        QString error;
        if (!exportCsv(table, out, {}, &error)) {
            fail(error);
            return 1;
        }
        return 0;
    }
    const FileResult save = DBToFiles(table, out);
    if (!save.ok) {
        fail(save.reason.isEmpty() ? saveMessage(save) : save.reason);
        return 1;
    }
    return 0;
}

} // namespace km
