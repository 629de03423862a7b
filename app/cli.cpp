#include "cli.h"

#include "csvexport.h"
#include "displaypanel.h"
#include "hidseam.h"
#include "logfiles.h"
#include "readinglog.h"
#include "readingtable.h"
#include "simbackend.h"
#include "simulation.h"
#include "ucommandmanager.h"
#include "udeviceselector.h"
#include "upoller.h"
#include "ureplyassembler.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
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

// The panel as the decoder sees it, without widgets.
class HeadlessPanel : public IDisplayPanel {
public:
    void SetUSB(bool) override {}
    void SetBatt(int) override {}
    void SetHigh(bool) override {}
    void SetLow(bool) override {}
    void SetSetA(bool) override {}
    void SetPass(bool) override {}
    void SetBeepA(bool) override {}
    void SetFail(bool) override {}
    void SetComp(bool) override {}
    void SetM(bool) override {}
    void SetFTA(bool) override {}
    void SetStart(bool) override {}
    void SetHold(bool) override {}
    void SetBackLight(bool) override {}
    void SetOhm(bool v) override { ohm = v; }
    void SetUnitA(TUnit v) override { unit = v; }
    void SetAuto(bool) override {}
    void SetLoadNo(bool) override {}
    void SetFull(bool) override {}
    void SetInd(bool) override {}
    void SetZero(bool) override {}
    void SetMainDisp(const QString& v) override { mainDisp = v; }
    void SetSubDisp(const QString& v) override { subDisp = v; }
    void ToggleLinkActivity() override {}

    QString mainDisp, subDisp;
    bool ohm = false;
    TUnit unit = uNone;
};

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

QByteArray trimmedBytes(QByteArrayView v) {
    qsizetype b = 0, e = v.size();
    while (b < e && static_cast<unsigned char>(v[b]) <= ' ')
        ++b;
    while (e > b && static_cast<unsigned char>(v[e - 1]) <= ' ')
        --e;
    return v.sliced(b, e - b).toByteArray();
}

// One row as the text log holds it (the same bytes Save writes for that row).
QByteArray textLine(const TReadingTable& t, qsizetype row) {
    QByteArray out;
    for (int c = 0; c < TReadingTable::ColumnCount; ++c) {
        if (c) out += '\t';
        if (c == TReadingTable::aNO) {
            if (auto n = t.number(row)) out += QByteArray::number(*n);
        } else {
            out += trimmedBytes(t.textBytes(row, c));
        }
    }
    return out;
}

// Writes every logged row to disk as it comes, flushed, so a crash loses at most the
// row being written. Text logs (.xls, .txt, ...) are journalled in place; an XML packet
// cannot grow row by row, so its rows go to FILE.journal.txt until the clean end
// writes the packet and removes the journal. CSV goes through the CSV writer.
class Journal {
public:
    bool open(const QString& path, QString* error) {
        m_target = path;
        const QString ext = lowerExtension(path);
        if (ext == QLatin1String(".csv")) {
            m_csv = std::make_unique<CsvStreamWriter>();
            if (!m_csv->open(path) || !m_csv->writeHeader()) {
                *error = m_csv->errorString();
                return false;
            }
            return true;
        }
        const SaveTarget target = resolveSaveTarget(path);
        m_target = target.fileName;
        m_xml = target.format == LogFormat::Xml;
        m_file.setFileName(m_xml ? m_target + QStringLiteral(".journal.txt") : m_target);
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = QStringLiteral("%1: %2").arg(m_file.fileName(), m_file.errorString());
            return false;
        }
        QByteArray header;
        const QStringList titles = TReadingTable::columnTitles();
        for (int c = 0; c < titles.size(); ++c) {
            if (c) header += '\t';
            header += titles[c].toLatin1();
        }
        return writeLine(header, error);
    }

    bool append(const TReadingTable& t, qsizetype row, QString* error) {
        if (m_csv) {
            if (!m_csv->appendRow(csvRowFromModel(t, int(row)))) {
                *error = m_csv->errorString();
                return false;
            }
            return true;
        }
        return writeLine(textLine(t, row), error);
    }

    // The clean end: the canonical file written atomically as Save writes it.
    bool finish(const TReadingTable& t, QString* error) {
        if (m_csv) {
            if (!m_csv->close()) {
                *error = m_csv->errorString();
                return false;
            }
            return true;
        }
        m_file.close();
        const FileResult r = DBToFiles(t, m_target);
        if (!r.ok) {
            *error = r.reason.isEmpty() ? saveMessage(r) : r.reason;
            return false;
        }
        if (m_xml) QFile::remove(m_file.fileName());
        return true;
    }

    QString target() const { return m_target; }

private:
    bool writeLine(const QByteArray& line, QString* error) {
        const QByteArray bytes = line + "\r\n";
        if (m_file.write(bytes) != bytes.size() || !m_file.flush()) {
            *error = QStringLiteral("%1: %2").arg(m_file.fileName(), m_file.errorString());
            return false;
        }
        return true;
    }

    QString m_target;
    bool m_xml = false;
    QFile m_file;
    std::unique_ptr<CsvStreamWriter> m_csv;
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

bool SimulationSession::plug(const QString& spec, QString* error) {
    return m_sim->plug(spec, error);
}

QString PermissionHint(const QStringList& deniedPaths) {
    if (deniedPaths.isEmpty()) return {};
    return QStringLiteral("No permission to open %1: install the udev rule 70-km305.rules "
                          "(cmake --install) and plug the meter in again.")
        .arg(deniedPaths.join(QStringLiteral(", ")));
}

int RunList(const TCliOptions& o) {
    std::unique_ptr<SimulationSession> simulation;
    if (o.simulate) {
        simulation = std::make_unique<SimulationSession>();
        QString error;
        if (!simulation->plug(o.simulateSpec, &error)) {
            fail(QStringLiteral("--simulate: %1").arg(error));
            return 2;
        }
    }
    if (!o.trace.isEmpty() && !hid::setTraceFile(o.trace)) {
        fail(QStringLiteral("--trace: cannot write %1").arg(o.trace));
        return 2;
    }
    TDeviceSelector selector;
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
    hid::setTraceFile(QString());
    return 0;
}

int RunLog(const TCliOptions& o) {
    std::unique_ptr<SimulationSession> simulation;
    if (o.simulate) {
        simulation = std::make_unique<SimulationSession>();
        QString error;
        if (!simulation->plug(o.simulateSpec, &error)) {
            fail(QStringLiteral("--simulate: %1").arg(error));
            return 2;
        }
    }
    if (!o.trace.isEmpty() && !hid::setTraceFile(o.trace)) {
        fail(QStringLiteral("--trace: cannot write %1").arg(o.trace));
        return 2;
    }

    TReadingTable table;
    TReadingLog readingLog(table);
    HeadlessPanel panel;
    Journal journal;
    if (!o.output.isEmpty()) {
        QString error;
        if (!journal.open(o.output, &error)) {
            fail(QStringLiteral("--output: %1").arg(error));
            return 2;
        }
    }

    TDeviceSelector selector;
    QTimer timerInterval;
    timerInterval.setInterval(o.intervalMs);
    TCommandManager manager([&selector](const uint8_t* buff, int len) { selector.Write(buff, len); });
    TPoller poller(manager);
    TReplyAssembler assembler(panel);
    assembler.OnAcknowledge = [&manager] { manager.SetEvent(); };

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
    assembler.OnReadingDecoded = [&] {
        if (stopping) return;
        if (!readingLog.AppendReading(panel.mainDisp, panel.subDisp, panel.ohm, panel.unit, o.repeat)) return;
        const qsizetype row = table.recordCount() - 1;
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
    };

    selector.SetOnReadyRead(
        [&assembler](const uint8_t* data, uint32_t len) { assembler.CP21101_ReceiveData(data, len); });
    selector.SetOnOpened([&](QObject*) {
        assembler.Clear();
        timerInterval.start();
        manager.Start();
    });
    selector.SetOnClosed([&](QObject*) {
        manager.Stop();
        timerInterval.stop();
        if (!stopping) stop(1, QStringLiteral("the bridge was removed"));
    });
    QObject::connect(&timerInterval, &QTimer::timeout, [&poller] { poller.Tick(); });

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
    if (!selector.Open()) {
        QStringList denied;
        for (const THIDDeviceInfo& d : selector.DeniedDevices())
            denied << d.DevicePath;
        QString why = o.device.isEmpty() ? QStringLiteral("no bridge could be opened")
                                         : QStringLiteral("cannot open %1").arg(o.device);
        const QString hint = PermissionHint(denied);
        if (!hint.isEmpty()) why += QStringLiteral("; ") + hint;
        fail(why);
        hid::setTraceFile(QString());
        return 1;
    }
    (void)selector.SetConfig(19200, 100, 100);

    QCoreApplication::exec();

    timerInterval.stop();
    selector.SetOnClosed([&](QObject*) { manager.Stop(); });
    selector.Close();
    if (!o.output.isEmpty()) {
        QString error;
        if (!journal.finish(table, &error)) {
            fail(QStringLiteral("--output: %1").arg(error));
            if (status == 0) status = 1;
        }
    }
    if (!reason.isEmpty()) fail(reason);
    hid::setTraceFile(QString());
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
