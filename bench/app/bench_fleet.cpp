// SPDX-License-Identifier: GPL-3.0-or-later
// One logger, several meters: the real km305 program runs
//   km305 log --simulate=cp2110*N --all --interval 1000 --format jsonl --publish mqtt://.../bench
// for N = 1, 4 and 16 against a local mosquitto, and this program subscribes to bench/+/reading.
//   per_s       readings per second on the logger's stdout: each meter's readings after its first
//               over the span of their time stamps, summed over the meters
//   cpu_pct     the logger's CPU time over that span, in % of one core (every thread, 10 ms ticks)
//   ours_pct    the same for the logger's own threads (the scheduler's nanoseconds), the
//               simulator's (the virtual serial lines, by name) in simulator_pct
//   delivered   readings the subscriber got of those printed (all, once the logger has ended)
//   latency     from the reading's time stamp (taken when its frame is decoded; to the ms, so the
//               figure runs up to 1 ms long) to the subscriber's client library handing it over
// Usage: bench_fleet KM305 [seconds per N]
#include "mqtt.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <map>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// utime + stime of a process, in clock ticks.
double cpuTicks(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toDouble() + fields.value(12).toDouble();
}

// Each thread's time on the CPU (the scheduler's count, in ns), and whether it is one of the
// simulator's (a virtual serial line, known by its name).
struct ThreadTime {
    double ns = 0;
    bool simulator = false;
};
std::map<QString, ThreadTime> threadTimes(qint64 pid) {
    std::map<QString, ThreadTime> out;
    const QString task = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& id : QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(task + '/' + id + QStringLiteral("/schedstat")),
            comm(task + '/' + id + QStringLiteral("/comm"));
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly)) continue;
        out[id] = {stat.readAll().split(' ').value(0).toDouble(), comm.readAll().trimmed() == "virtual line"};
    }
    return out;
}

// CPU nanoseconds between two samples, ours and the simulator's (threads gone by the second
// sample are not counted; none end while the meters log).
std::pair<double, double> cpuBetween(const std::map<QString, ThreadTime>& a,
                                     const std::map<QString, ThreadTime>& b) {
    double ours = 0, sim = 0;
    for (const auto& [id, t] : b) {
        const auto it = a.find(id);
        const double d = t.ns - (it == a.end() ? 0 : it->second.ns);
        (t.simulator ? sim : ours) += d;
    }
    return {ours, sim};
}

bool runFleet(const QString& km305, quint16 port, int meters, int seconds) {
    km::test::Subscriber sub(port, QStringLiteral("bench/+/reading"));
    if (!sub.connected()) return false;
    QProcess p;
    p.start(km305, {QStringLiteral("log"), QStringLiteral("--simulate=cp2110*%1").arg(meters),
                    QStringLiteral("--all"), QStringLiteral("--interval"), QStringLiteral("1000"),
                    QStringLiteral("--format"), QStringLiteral("jsonl"), QStringLiteral("--publish"),
                    QStringLiteral("mqtt://127.0.0.1:%1/bench").arg(port)});
    if (!p.waitForStarted()) return false;
    QByteArray out;
    auto linesOut = [&] { return out.count('\n'); };
    // Measured from the moment every meter has logged once.
    while (linesOut() < meters && p.state() == QProcess::Running) {
        p.waitForReadyRead(100);
        out += p.readAllStandardOutput();
    }
    const double cpu0 = cpuTicks(p.processId());
    const auto threads0 = threadTimes(p.processId());
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    while (Clock::now() < end && p.state() == QProcess::Running) {
        p.waitForReadyRead(100);
        out += p.readAllStandardOutput();
    }
    const double cpu1 = cpuTicks(p.processId());
    const auto [oursNs, simNs] = cpuBetween(threads0, threadTimes(p.processId()));
    const double span = std::chrono::duration<double>(Clock::now() - t0).count();
    std::map<QString, std::pair<qint64, qint64>> stampsOf; // meter -> first, last time stamp (ms)
    std::map<QString, int> countOf;
    for (const QByteArray& line : out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        const QDateTime t =
            QDateTime::fromString(o.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
        if (!t.isValid()) continue;
        const QString device = o.value(QStringLiteral("device")).toString();
        auto [it, fresh] = stampsOf.try_emplace(device, t.toMSecsSinceEpoch(), t.toMSecsSinceEpoch());
        it->second.second = t.toMSecsSinceEpoch();
        ++countOf[device];
    }
    double perS = 0;
    for (const auto& [device, stamps] : stampsOf)
        if (stamps.second > stamps.first)
            perS += (countOf[device] - 1) * 1000.0 / double(stamps.second - stamps.first);
    p.terminate();
    p.waitForFinished(30000);
    out += p.readAllStandardOutput();
    const qsizetype printed = linesOut();
    sub.waitFor([&](const auto& m) { return qsizetype(m.size()) >= printed; }, 10s);

    // The subscriber's steady clock on the wall clock the time stamps use.
    const qint64 wallMinusSteadyNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count() -
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    std::vector<double> ms;
    const std::vector<km::test::Message> got = sub.messages();
    for (const km::test::Message& m : got) {
        const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
        const QDateTime stamped =
            QDateTime::fromString(o.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs);
        if (!stamped.isValid()) continue;
        ms.push_back(double(m.receivedNs + wallMinusSteadyNs) / 1e6 - double(stamped.toMSecsSinceEpoch()));
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms.empty() ? -1 : ms[ms.size() / 2];
    const double p99 = ms.empty() ? -1 : ms[ms.size() * 99 / 100];
    std::printf("fleet meters %d seconds %.1f per_s %.2f expected_per_s %d cpu_pct %.2f printed %lld "
                "delivered %zu latency_median_ms %.2f p99_ms %.2f exit %d ours_pct %.3f simulator_pct %.3f\n",
                meters, span, perS, meters, 100.0 * (cpu1 - cpu0) / double(sysconf(_SC_CLK_TCK)) / span,
                (long long)printed, got.size(), median, p99, p.exitCode(), 100.0 * oursNs * 1e-9 / span,
                100.0 * simNs * 1e-9 / span);
    std::fflush(stdout);
    return got.size() == size_t(printed) && p.exitCode() == 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_fleet KM305 [seconds per N]\n");
        return 2;
    }
    const QString km305 = QString::fromLocal8Bit(argv[1]);
    const int seconds = argc > 2 ? std::max(3, std::atoi(argv[2])) : 20;
    km::test::Broker broker;
    if (!broker.start()) {
        std::fprintf(stderr, "bench_fleet: mosquitto did not start: %s\n", qPrintable(broker.output()));
        return 1;
    }
    bool ok = true;
    for (int meters : {1, 4, 16})
        ok = runFleet(km305, broker.port(), meters, seconds) && ok;
    return ok ? 0 : 1;
}
