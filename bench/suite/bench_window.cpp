// SPDX-License-Identifier: GPL-3.0-or-later
// The main window over a simulated bridge and meter (the same pieces `km305 --simulate`
// puts together), measured from inside the process. Prints key=value lines.
//   bench_window idle SECONDS [--connected]
//       CPU seconds over SECONDS once settled: the window alone, or connected (the
//       Connection button clicked) and sampling at 1000 ms. The simulated bridge and meter
//       run in this process: their threads (the virtual lines, by name) are counted apart
//       from ours (every other thread, by the scheduler's nanoseconds), and so is the UI thread.
//   bench_window latency N [INTERVAL_MS [BRIDGES]]
//       N samples of the time from the sampling timer's tick to the reading's row in the
//       table (the LCD is set in the same turn), split at the poll's write and the last
//       reply bytes read; "Repeat" ticked so every reading gives a row. BRIDGES names the
//       virtual bridge as --simulate does (cp2110 by default, or ch9329).
//   bench_window stall ROUNDS SEED [BRIDGES]
//       The longest gaps of a 1 ms heartbeat on the UI thread while a seeded random user
//       connects, polls, presses keys and disconnects (often within a link's first 100 ms),
//       unplugs and replugs the bridge, lets it hold OUT reports for a while, and opens a
//       hostile log file (one tag with 100000 attributes). Message boxes are closed as they
//       come. Prints the maximum and the 99th percentile of the gaps, and the longest gap
//       less the time the machine ran none of the process (a watch thread that only sleeps
//       1 ms at a time missed its beats too), with the machine's pauses. A fifth argument
//       --no-files leaves the hostile file out (to see the device's part alone). With
//       KM305_BENCH_GAPS set, each gap over 10 ms is told on stderr with its steady-clock
//       start (to match against `perf record -k CLOCK_MONOTONIC`).
//   bench_window files ROWS
//       The same heartbeat while the window saves ROWS rows as XML and as text and loads
//       them back (work the user asked for; its own row in the table). The progress dialog
//       that appears after half a second serves the window from then on.
#include "cli.h"
#include "deviceselector.h"
#include "devicetypes.h"
#include "handoff.h"
#include "mainwindow.h"
#include "readingtable.h"
#include "simulation.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

using namespace km;
using Clock = std::chrono::steady_clock;

namespace {

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<pid_t> threadIds() {
    std::vector<pid_t> ids;
    for (const QString& name :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        ids.push_back(pid_t(name.toInt()));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Time on the CPU of some of this process's threads (the scheduler's count, in ns).
double threadsCpuSeconds(const std::vector<pid_t>& ids) {
    double sum = 0;
    for (pid_t id : ids) {
        QFile f(QStringLiteral("/proc/self/task/%1/schedstat").arg(id));
        if (f.open(QIODevice::ReadOnly)) sum += f.readAll().split(' ').value(0).toDouble() * 1e-9;
    }
    return sum;
}

// The simulator's threads (the virtual serial lines), known by name, and all the others.
void splitThreads(std::vector<pid_t>& ours, std::vector<pid_t>& sim) {
    ours.clear();
    sim.clear();
    for (pid_t id : threadIds()) {
        QFile f(QStringLiteral("/proc/self/task/%1/comm").arg(id));
        const bool simulator = f.open(QIODevice::ReadOnly) && f.readAll().trimmed() == "virtual line";
        (simulator ? sim : ours).push_back(id);
    }
}

// Stands between the window and the device selector, stamping writes and reads.
class LinkProbe : public IDeviceLink {
public:
    explicit LinkProbe(IDeviceLink& inner) : m_inner(inner) {}

    bool Open() override { return m_inner.Open(); }
    void Close() override { m_inner.Close(); }
    bool Write(const uint8_t* Data, int32_t Len) override {
        qint64 expected = 0;
        lastWrite.store(nowNs());
        firstWriteAfterTick.compare_exchange_strong(expected, lastWrite.load());
        return m_inner.Write(Data, Len);
    }
    bool SetConfig(uint32_t b, uint32_t r, uint32_t w) override { return m_inner.SetConfig(b, r, w); }
    bool Actived() const override { return m_inner.Actived(); }
    THIDDeviceInfo ActiveDevice() const override { return m_inner.ActiveDevice(); }
    void SetOnOpened(TNotifyEvent e) override { m_inner.SetOnOpened(std::move(e)); }
    void SetOnClosed(TNotifyEvent e) override { m_inner.SetOnClosed(std::move(e)); }
    void SetOnReadyRead(TReadDataEvent e) override {
        m_inner.SetOnReadyRead([this, e = std::move(e)](const uint8_t* Data, int32_t Length) {
            lastRead.store(nowNs());
            if (e) e(Data, Length);
        });
    }
    void SetOnArrived(TDeviceInfoEvent e) override { m_inner.SetOnArrived(std::move(e)); }
    void SetOnRemoved(TDeviceInfoEvent e) override { m_inner.SetOnRemoved(std::move(e)); }
    THIDDeviceInfoList DeniedDevices() const override { return m_inner.DeniedDevices(); }

    // The transmit thread may write: atomics.
    std::atomic<qint64> firstWriteAfterTick{0}, lastWrite{0}, lastRead{0};

private:
    IDeviceLink& m_inner;
};

// Stamps the sampling timer's tick before its timeout runs.
class TickStamp : public QObject {
public:
    std::function<void()> onTick;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Timer && onTick) onTick();
        return false;
    }
};

bool waitFor(const QAbstractItemModel* sender, auto signal, int timeoutMs) {
    QEventLoop loop;
    bool fired = false;
    QObject::connect(sender, signal, &loop, [&] {
        fired = true;
        loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return fired;
}

void runFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

bool connectWindow(TfrmMain& w) {
    auto* button = w.findChild<QPushButton*>(QStringLiteral("btnConnect"));
    if (!button) return false;
    button->click();
    return button->text() == QLatin1String("Disconnection");
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

int idle(TfrmMain& w, double seconds, bool connected) {
    if (connected) {
        if (!connectWindow(w)) {
            std::fprintf(stderr, "bench_window: the virtual bridge did not open\n");
            return 1;
        }
        // Settled once the first reading is in.
        if (!waitFor(w.cds1, &QAbstractItemModel::rowsInserted, 10000)) {
            std::fprintf(stderr, "bench_window: no reading within 10 s\n");
            return 1;
        }
    }
    runFor(1.0);
    // The threads are settled now (the link's read and write threads run); they are counted
    // by the scheduler's nanoseconds, the process by getrusage.
    std::vector<pid_t> ours, simThreads;
    splitThreads(ours, simThreads);
    const qsizetype rows0 = w.cds1->rowCount();
    const double cpu0 = cpuSeconds(), ui0 = threadCpuSeconds(), sim0 = threadsCpuSeconds(simThreads),
                 ours0 = threadsCpuSeconds(ours);
    const qint64 wall0 = nowNs();
    runFor(seconds);
    const double cpu = cpuSeconds() - cpu0, ui = threadCpuSeconds() - ui0;
    const double sim = threadsCpuSeconds(simThreads) - sim0, own = threadsCpuSeconds(ours) - ours0;
    const double wall = double(nowNs() - wall0) * 1e-9;
    std::printf("mode=idle\nconnected=%d\nwall_s=%.3f\ncpu_s=%.4f\ncore_pct=%.4f\nrows=%lld\n",
                connected ? 1 : 0, wall, cpu, 100.0 * cpu / wall,
                static_cast<long long>(w.cds1->rowCount() - rows0));
    std::printf("ui_thread_cpu_s=%.4f\nsim_threads=%zu\nsim_cpu_s=%.4f\nour_threads=%zu\nour_cpu_s=%.5f\n"
                "without_sim_core_pct=%.4f\n",
                ui, simThreads.size(), sim, ours.size(), own, 100.0 * own / wall);
    return 0;
}

int latency(TfrmMain& w, LinkProbe& probe, int samples, int intervalMs) {
    if (auto* repeat = w.findChild<QCheckBox*>(QStringLiteral("cbRepeat"))) repeat->setChecked(true);
    auto* timer = w.findChild<QTimer*>(QStringLiteral("timerInterval"));
    if (!timer || !connectWindow(w)) {
        std::fprintf(stderr, "bench_window: the virtual bridge did not open\n");
        return 1;
    }
    timer->setInterval(intervalMs);

    constexpr int warmUp = 3;
    std::vector<double> total, toWrite, wire, toRow;
    int missed = 0, seen = 0;
    qint64 tick = 0;
    QEventLoop loop;
    TickStamp stamp;
    stamp.onTick = [&] {
        if (tick) ++missed; // the previous tick gave no row
        tick = nowNs();
        probe.firstWriteAfterTick.store(0);
    };
    timer->installEventFilter(&stamp);
    QObject::connect(w.cds1, &QAbstractItemModel::rowsInserted, &loop, [&] {
        const qint64 row = nowNs();
        if (!tick) return;
        const qint64 write = probe.firstWriteAfterTick.load(), read = probe.lastRead.load();
        if (++seen > warmUp && write >= tick && read >= write) {
            total.push_back(double(row - tick) * 1e-6);
            toWrite.push_back(double(write - tick) * 1e-6);
            wire.push_back(double(read - write) * 1e-6);
            toRow.push_back(double(row - read) * 1e-6);
        }
        tick = 0;
        if (int(total.size()) >= samples) loop.quit();
    });
    QTimer::singleShot((samples + warmUp) * intervalMs * 3 + 10000, &loop, &QEventLoop::quit);
    loop.exec();
    timer->removeEventFilter(&stamp);
    if (total.empty()) {
        std::fprintf(stderr, "bench_window: no readings\n");
        return 1;
    }
    // Poll out, acknowledgement and display frame back: 10 bits a byte at 19200 baud.
    const double wireMs = (7 + 7 + 23) * 10.0 / 19200.0 * 1e3;
    std::printf("mode=latency\nbridge=%s\ninterval_ms=%d\nsamples=%zu\nmissed=%d\n",
                probe.ActiveDevice().VendorID == sim::Simulation::kCP2110VID ? "cp2110" : "ch9329",
                intervalMs, total.size(), missed);
    std::printf("median_ms=%.3f\np95_ms=%.3f\nmin_ms=%.3f\nmax_ms=%.3f\n", percentile(total, 0.5),
                percentile(total, 0.95), percentile(total, 0), percentile(total, 1));
    std::printf(
        "tick_to_write_median_ms=%.3f\nwrite_to_last_read_median_ms=%.3f\nread_to_row_median_ms=%.3f\n",
        percentile(toWrite, 0.5), percentile(wire, 0.5), percentile(toRow, 0.5));
    std::printf("wire_ms=%.3f\nratio_median=%.3f\nratio_p95=%.3f\n", wireMs, percentile(total, 0.5) / wireMs,
                percentile(total, 0.95) / wireMs);
    return int(total.size()) >= samples ? 0 : 1;
}

// Gaps between the beats of a 1 ms timer on the UI thread: how long the thread was busy.
// A watch thread that only sleeps 1 ms at a time beats beside it: when it misses its beats
// too, the machine ran none of the process (a virtual machine's pause, another program on
// every core), and that part of a gap is told apart as the machine's.
class Heartbeat : public QObject {
public:
    Heartbeat() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = nowNs();
            const double gap = double(now - m_last) * 1e-6;
            gaps.push_back(gap);
            if (gap > 4) m_long.push_back({m_last, now, m_since.join(QStringLiteral(", "))});
            if (m_trace && gap > 10)
                std::fprintf(stderr, "gap %.1f ms from %.6f during %s\n", gap, double(m_last) * 1e-9,
                             qPrintable(m_since.join(QStringLiteral(", "))));
            if (gap > m_worst) {
                m_worst = gap;
                worstDuring = m_since.join(QStringLiteral(", "));
            }
            m_since = QStringList{m_during};
            m_last = now;
        });
    }
    ~Heartbeat() override { stop(); }
    void start() {
        m_last = nowNs();
        m_timer.start();
        m_stopWatch = false;
        m_watch = std::thread([this] {
            qint64 last = nowNs();
            while (!m_stopWatch.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const qint64 now = nowNs();
                if (now - last > 4'000'000) {
                    std::lock_guard lock(m_pausesMutex);
                    m_pauses.push_back({last, now});
                }
                last = now;
            }
        });
    }
    void stop() {
        m_timer.stop();
        m_stopWatch = true;
        if (m_watch.joinable()) m_watch.join();
    }
    double maxMs() const { return gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end()); }

    // The longest gap less the time the watch thread was not run either, and when it came.
    // After stop().
    std::pair<double, QString> ownMax() const {
        std::lock_guard lock(m_pausesMutex);
        double worst = 0;
        QString during;
        for (const Gap& g : m_long) {
            qint64 paused = 0;
            for (const auto& [from, to] : m_pauses)
                paused += std::max<qint64>(0, std::min(to, g.to) - std::max(from, g.from));
            const double own = double(g.to - g.from - paused) * 1e-6;
            if (own > worst) {
                worst = own;
                during = g.during;
            }
        }
        return {worst, during};
    }
    // The machine's pauses: how many, and the longest, in ms.
    std::pair<size_t, double> pauses() const {
        std::lock_guard lock(m_pausesMutex);
        double longest = 0;
        for (const auto& [from, to] : m_pauses)
            longest = std::max(longest, double(to - from) * 1e-6);
        return {m_pauses.size(), longest};
    }

    // What the driver is doing now; the longest gap is told with every step it spanned.
    void mark(const char* what) {
        m_during = QString::fromLatin1(what);
        if (!m_since.contains(m_during)) m_since << m_during;
    }

    std::vector<double> gaps;
    QString worstDuring;

private:
    struct Gap {
        qint64 from, to;
        QString during;
    };
    QTimer m_timer;
    const bool m_trace = qEnvironmentVariableIsSet("KM305_BENCH_GAPS");
    qint64 m_last = 0;
    double m_worst = 0;
    QString m_during;
    QStringList m_since;
    std::vector<Gap> m_long; // the gaps over 4 ms
    std::thread m_watch;
    std::atomic<bool> m_stopWatch{false};
    mutable std::mutex m_pausesMutex;
    std::vector<std::pair<qint64, qint64>> m_pauses; // the watch thread's gaps over 4 ms
};

// Closes whatever modal box opens (a failed connection, a refused file, a save message),
// but not the progress of a load or save, which would stop the load.
class BoxCloser : public QObject {
public:
    BoxCloser() {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, this, [] {
            QWidget* box = QApplication::activeModalWidget();
            if (box && !qobject_cast<QProgressDialog*>(box)) box->close();
        });
        m_timer.start();
    }

private:
    QTimer m_timer;
};

int stall(TfrmMain& w, sim::Simulation& sim, int rounds, unsigned seed, bool hostileFiles) {
    auto* button = w.findChild<QPushButton*>(QStringLiteral("btnConnect"));
    auto* timer = w.findChild<QTimer*>(QStringLiteral("timerInterval"));
    std::vector<QPushButton*> keys;
    for (QPushButton* b : w.findChildren<QPushButton*>())
        if (b->property("tag").isValid()) keys.push_back(b);
    if (!button || !timer || keys.empty()) {
        std::fprintf(stderr, "bench_window: the window lacks its controls\n");
        return 1;
    }
    timer->setInterval(200);
    QTemporaryDir dir;
    const QString hostile = dir.filePath(QStringLiteral("hostile.xml"));
    {
        QByteArray bytes = "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA>"
                           "<FIELDS><FIELD attrname=\"aNO\" fieldtype=\"i4\"/></FIELDS><PARAMS/></METADATA>"
                           "<ROWDATA><ROW aNO=\"1\"";
        for (int i = 0; i < 100000; ++i)
            bytes += " x" + QByteArray::number(i) + "=\"\"";
        bytes += "/></ROWDATA></DATAPACKET>";
        QFile f(hostile);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return 1;
    }
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto connected = [&] { return button->text() == QLatin1String("Disconnection"); };
    BoxCloser closer;
    Heartbeat beat;
    int connects = 0, early = 0, unplugs = 0, stalls = 0, loads = 0, presses = 0;
    beat.start();
    for (int round = 0; round < rounds; ++round) {
        if (!sim.plugged(0)) {
            beat.mark("replug");
            sim.replug(0);
            runFor(pick(0, 300) * 1e-3);
        }
        beat.mark("connect");
        if (!connected()) {
            button->click();
            ++connects;
        }
        // Most links end within their first 100 ms, when the first read is under way.
        const bool short_ = pick(0, 1) == 0;
        early += short_;
        runFor(pick(short_ ? 0 : 100, short_ ? 100 : 1500) * 1e-3);
        if (pick(0, 2) == 0 && connected()) {
            beat.mark("key press");
            keys[size_t(pick(0, int(keys.size()) - 1))]->click();
            ++presses;
            runFor(pick(0, 300) * 1e-3);
        }
        if (pick(0, 3) == 0 && sim.plugged(0)) {
            beat.mark("stalled writes");
            sim.setWriteStall(0, true);
            ++stalls;
            runFor(pick(200, 1200) * 1e-3);
            if (pick(0, 1) == 0 && connected()) {
                keys[size_t(pick(0, int(keys.size()) - 1))]->click();
                runFor(pick(0, 300) * 1e-3);
            }
            sim.setWriteStall(0, false);
        }
        if (pick(0, 5) == 0 && hostileFiles) {
            beat.mark("hostile load");
            w.AnyToCds(hostile);
            ++loads;
        }
        beat.mark("disconnect or unplug");
        switch (pick(0, 2)) {
        case 0:
            if (connected()) button->click();
            break;
        case 1:
            sim.unplug(0);
            ++unplugs;
            break;
        default: // unplugged and plugged back at once: the removal is still queued
            sim.unplug(0);
            sim.replug(0);
            ++unplugs;
            break;
        }
        runFor(pick(0, 200) * 1e-3);
    }
    beat.stop();
    if (connected()) button->click();
    std::printf("mode=stall\nbridge=%s\nrounds=%d\nseed=%u\nbeats=%zu\n",
                sim.kind(0) == sim::BridgeKind::CP2110 ? "cp2110" : "ch9329", rounds, seed, beat.gaps.size());
    std::printf(
        "connects=%d\nwithin_100ms=%d\nkey_presses=%d\nunplugs=%d\nwrite_stalls=%d\nhostile_loads=%d\n",
        connects, early, presses, unplugs, stalls, loads);
    std::printf("max_ms=%.3f\np99_ms=%.3f\nmax_during=%s\n", beat.maxMs(), percentile(beat.gaps, 0.99),
                qPrintable(beat.worstDuring));
    const auto [own, ownDuring] = beat.ownMax();
    const auto [pauses, longestPause] = beat.pauses();
    std::printf("own_max_ms=%.3f\nown_max_during=%s\nmachine_pauses=%zu\nmachine_pause_max_ms=%.3f\n", own,
                qPrintable(ownDuring), pauses, longestPause);
    return 0;
}

int files(TfrmMain& w, qsizetype rows) {
    {
        TReadingTable::Bulk bulk(*w.cds1);
        for (qsizetype i = 0; i < rows; ++i) {
            w.cds1->append();
            w.cds1->setNumber(qint32(i + 1));
            w.cds1->setText(TReadingTable::aTime, QStringLiteral("2026-12-12 19:37:11"));
            w.cds1->setText(TReadingTable::aMValue, QStringLiteral("12.345"));
            w.cds1->setText(TReadingTable::aMUnit, QStringLiteral("mOhm"));
            w.cds1->setText(TReadingTable::aSValue, QStringLiteral("PASS"));
            w.cds1->post();
        }
    }
    QTemporaryDir dir;
    BoxCloser closer;
    runFor(0.2);
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    const QString xml = dir.filePath(QStringLiteral("log.xml")),
                  txt = dir.filePath(QStringLiteral("log.txt"));
    const std::vector<Step> steps = {
        {"save_xml", [&] { w.DBToFiles(xml); }},
        {"save_text", [&] { w.DBToFiles(txt); }},
        {"load_xml",
         [&] {
             w.btnRecordNewClick();
             w.AnyToCds(xml);
         }},
        {"load_text",
         [&] {
             w.btnRecordNewClick();
             w.AnyToCds(txt);
         }},
    };
    std::printf("mode=files\nrows=%lld\n", static_cast<long long>(rows));
    double worst = 0;
    for (const Step& s : steps) {
        Heartbeat beat;
        beat.start();
        const qint64 t0 = nowNs();
        s.run();
        const double took = double(nowNs() - t0) * 1e-6;
        runFor(0.05);
        beat.stop();
        worst = std::max(worst, beat.maxMs());
        std::printf("%s_ms=%.1f\n%s_stall_ms=%.1f\n", s.name, took, s.name, beat.maxMs());
    }
    std::printf("rows_after=%lld\nmax_ms=%.1f\n", static_cast<long long>(w.cds1->rowCount()), worst);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_window idle SECONDS [--connected] | latency N [INTERVAL_MS [BRIDGES]] |"
                 " stall ROUNDS SEED [BRIDGES] | files ROWS\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const QByteArray mode = argv[1];
    if (mode != "idle" && mode != "latency" && mode != "stall" && mode != "files") return usage();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KM305B"));

    // One virtual bridge with its meter, in place before the window.
    SimulationSession simulation;
    QString error;
    QString bridges;
    if (mode == "latency" && argc > 4) bridges = QString::fromLocal8Bit(argv[4]);
    if (mode == "stall" && argc > 4) bridges = QString::fromLocal8Bit(argv[4]);
    if (!simulation.plug(bridges, &error) || simulation.simulation().count() != 1) {
        std::fprintf(stderr, "bench_window: one virtual bridge, please: %s\n", qPrintable(error));
        return 1;
    }
    int status = 0;
    {
        Handoff handoff;
        TfrmMain w(handoff);
        LinkProbe probe(*w.DeviceSelector());
        if (mode == "latency") w.SetDeviceLink(&probe);
        w.show();
        if (mode == "idle")
            status = idle(w, std::atof(argv[2]), argc > 3 && QByteArray(argv[3]) == "--connected");
        else if (mode == "stall")
            status = stall(w, simulation.simulation(), std::max(1, std::atoi(argv[2])),
                           argc > 3 ? unsigned(std::strtoul(argv[3], nullptr, 10)) : 1u,
                           !(argc > 5 && QByteArray(argv[5]) == "--no-files"));
        else if (mode == "files")
            status = files(w, std::max<qsizetype>(1, QByteArray(argv[2]).toLongLong()));
        else
            status = latency(w, probe, std::max(1, std::atoi(argv[2])),
                             argc > 3 ? std::max(1, std::atoi(argv[3])) : 100);
        // The probe goes before the window: the window closes the selector itself.
        w.SetDeviceLink(w.DeviceSelector());
    }
    return status;
}
