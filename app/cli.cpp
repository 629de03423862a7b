#include "cli.h"

#include "bridgeprobe.h"
#include "csvexport.h"
#include "deviceselector.h"
#include "handoff.h"
#include "hidseam.h"
#include "logfiles.h"
#include "metersession.h"
#include "mqttpublisher.h"
#include "readingjson.h"
#include "readinglog.h"
#include "readingtable.h"
#include "rowjournal.h"
#include "safefile.h"
#include "simbackend.h"
#include "simulation.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QTimer>

#include <array>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace km {

namespace {

void fail(const QString& reason) {
    std::fprintf(stderr, "km305: %s\n", qPrintable(reason));
}

// Ctrl+C, SIGTERM, SIGHUP (the terminal went away) and SIGPIPE (the reader of stdout
// went away) end the event loop through a socket pair, the one safe way out of a signal
// handler; the run then ends as it does on Ctrl+C, saving its file.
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
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            sigaction(kSignals[i], &sa, &m_old[i]);
    }
    ~SignalWatch() {
        if (!m_notifier) return;
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            sigaction(kSignals[i], &m_old[i], nullptr);
        m_notifier.reset();
        ::close(g_signalFds[0]);
        ::close(g_signalFds[1]);
        g_signalFds[0] = g_signalFds[1] = -1;
    }

private:
    static constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGHUP, SIGPIPE};
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::array<struct sigaction, kSignals.size()> m_old{};
};

// One row as the text log holds it (the same bytes Save writes for that row).
QByteArray textLine(const TReadingTable& t, qsizetype row) {
    QByteArray out;
    AppendTextLogRow(out, t, row);
    return out;
}

// The logger's --output: every row on disk as it comes (see TRowJournal). A new file is
// journalled into directly. An existing file is kept as it is until the clean end replaces
// it whole, so its rows go to FILE.journal.txt (.csv) meanwhile; so do those of an XML
// packet, which cannot grow row by row. The clean end writes FILE as Save (or CSV export)
// writes it and removes the journal. Nothing is created until the bridge is open.
class Journal {
public:
    bool prepare(const QString& path, QString* error) {
        m_csv = lowerExtension(path) == QLatin1String(".csv");
        bool xml = false;
        if (m_csv) {
            m_target = path;
        } else {
            const SaveTarget target = resolveSaveTarget(path);
            m_target = target.fileName;
            xml = target.format == LogFormat::Xml;
        }
        const QString real = followLinks(m_target);
        if (!checkRegularTarget(real, error)) return false;
        m_inPlace = !xml && !QFileInfo::exists(real);
        m_journal =
            m_inPlace ? m_target
                      : m_target + (m_csv ? QStringLiteral(".journal.csv") : QStringLiteral(".journal.txt"));
        // The rows of a run that was killed live only there.
        if (!m_inPlace && (QFileInfo::exists(m_journal) || QFileInfo(m_journal).isSymLink())) {
            *error = QStringLiteral("%1 holds the rows of an earlier run that did not end; keep them with "
                                    "km305 convert %1 FILE, or remove it")
                         .arg(m_journal);
            return false;
        }
        return true;
    }
    bool open(QString* error) {
        if (m_rows.open(m_journal, TReadingTable::columnTitles(), error)) return true;
        QFile::remove(m_journal); // created here, and it holds no row
        return false;
    }
    bool isOpen() const { return m_rows.isOpen() || m_broken; }
    bool append(const TReadingTable& t, qsizetype row, QString* error) {
        if (m_rows.append(t, row, error)) return true;
        m_broken = true;
        return false;
    }

    // The clean end. After the journal failed, its file is left with the whole rows it got.
    bool finish(const TReadingTable& t, QString* error) {
        if (!m_rows.close()) {
            *error = QStringLiteral("%1: the last rows could not be written").arg(m_journal);
            return false;
        }
        if (m_inPlace && m_csv) return true;
        if (m_broken) {
            if (m_inPlace) return true;
            *error = QStringLiteral("the rows logged are kept in %1").arg(m_journal);
            return false;
        }
        QString why;
        bool ok = false;
        if (m_csv) {
            ok = exportCsv(t, m_target, {}, &why);
        } else {
            const FileResult r = DBToFiles(t, m_target);
            ok = r.ok;
            why = r.reason.isEmpty() ? saveMessage(r) : r.reason;
        }
        if (!ok) {
            *error = why;
            if (!m_inPlace) *error += QStringLiteral("; the rows are kept in %1").arg(m_journal);
            return false;
        }
        if (!m_inPlace) QFile::remove(m_journal);
        return true;
    }

private:
    QString m_target;
    QString m_journal;
    bool m_csv = false;
    bool m_inPlace = false;
    bool m_broken = false;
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
        QString error;
        if (!o.trace.isEmpty() && !hid::setTraceFile(o.trace, &error)) {
            fail(QStringLiteral("--trace: %1").arg(error));
            return false;
        }
        return true;
    }
    // The run's status, made a failure when the trace lost lines.
    int end(int status) {
        QString error;
        if (hid::setTraceFile(QString(), &error)) return status;
        fail(QStringLiteral("--trace: %1").arg(error));
        return status == 0 ? 1 : status;
    }
    ~ModeSetup() { hid::setTraceFile(QString()); }
};

// One meter's readings to the broker. Made once the bridge is open, since the meter's
// topic level is its serial (or, without one, its path's last part).
std::unique_ptr<MqttPublisher> startPublisher(const TCliOptions& o, const MqttCredentials& credentials,
                                              const THIDDeviceInfo& device, QString* error) {
    MqttPublisherOptions po;
    if (!parseMqttUrl(o.publishUrl, &po.target, error)) return nullptr;
    po.credentials = credentials;
    po.meter = mqttTopicLevel(device.SerialNumber.isEmpty() ? QFileInfo(device.DevicePath).fileName()
                                                            : device.SerialNumber);
    po.qos = o.publishQos;
    auto publisher = std::make_unique<MqttPublisher>(po);
    const QString meter = po.meter;
    // Runs on the publisher's network thread; stdio keeps each line whole.
    publisher->setOnConnectionChange([meter](bool up, const QString& why) {
        if (up)
            fail(QStringLiteral("--publish: %1: connected to the broker").arg(meter));
        else
            fail(QStringLiteral("--publish: %1: broker unreachable (%2); readings are queued")
                     .arg(meter, why));
    });
    if (!publisher->start(error)) return nullptr;
    return publisher;
}

QByteArray jsonOf(const THIDDeviceInfo& device, const TPanelState& panel) {
    return readingJson({device.DevicePath, device.SerialNumber, QDateTime::currentDateTime(), panel.MainDisp,
                        panel.SubDisp, unitText(panel.Ohm, panel.UnitA), verdictOf(panel.Pass, panel.Fail)});
}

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
    return setup.end(0);
}

int RunLog(const TCliOptions& o, Handoff& handoff) {
    ModeSetup setup;
    if (!setup.start(o)) return 2;

    Journal journal;
    if (!o.output.isEmpty()) {
        QString error;
        if (!journal.prepare(o.output, &error)) {
            fail(QStringLiteral("--output: %1").arg(error));
            return 2;
        }
    }

    MqttCredentials credentials;
    if (!o.publishUrl.isEmpty()) {
        QString error;
        if (!mqttCredentialsFromEnvironment(QProcessEnvironment::systemEnvironment(), &credentials, &error)) {
            fail(QStringLiteral("--publish: %1").arg(error));
            return 2;
        }
    }
    std::unique_ptr<MqttPublisher> publisher;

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
        QByteArray json;
        if (o.jsonl || publisher) json = jsonOf(selector.ActiveDevice(), session.Panel());
        if (publisher) publisher->publish(json);
        const QByteArray line = o.jsonl ? json : textLine(table, row);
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
        return setup.end(1);
    }
    if (!o.publishUrl.isEmpty()) {
        QString error;
        publisher = startPublisher(o, credentials, selector.ActiveDevice(), &error);
        if (!publisher) {
            QObject::disconnect(onClosed);
            session.Close();
            fail(QStringLiteral("--publish: %1").arg(error));
            return setup.end(1);
        }
    }

    // Logging starts now: only from here on may --output replace a file.
    if (!o.output.isEmpty()) {
        QString error;
        if (!journal.open(&error)) {
            QObject::disconnect(onClosed);
            session.Close();
            fail(QStringLiteral("--output: %1").arg(error));
            return setup.end(1);
        }
    }

    QCoreApplication::exec();

    QObject::disconnect(onClosed);
    session.Close();
    if (!reason.isEmpty()) fail(reason);
    if (journal.isOpen()) {
        QString error;
        if (!journal.finish(table, &error)) {
            fail(QStringLiteral("--output: %1").arg(error));
            if (status == 0) status = 1;
        }
    }
    // After the file is safe: the broker gets a bounded while to take what is queued.
    if (publisher) {
        const MqttPublisherStats st = publisher->close();
        fail(QStringLiteral("--publish: %1 readings delivered, %2 dropped, %3 lost")
                 .arg(st.delivered)
                 .arg(st.dropped)
                 .arg(st.lost));
    }
    return setup.end(status);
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
