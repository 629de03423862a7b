// SPDX-License-Identifier: GPL-3.0-or-later
#include "verdicthook.h"

#include "station.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QStandardPaths>

namespace km {

VerdictHook::VerdictHook(QString program, int timeLimitMs)
    : m_program(std::move(program)), m_timeLimitMs(timeLimitMs) {
    // The limit is single-shot and restarted by startNext for each run; its timeout kills only the
    // current process.
    m_limit.setSingleShot(true);
    connect(&m_limit, &QTimer::timeout, this, [this] {
        if (!m_process) return;
        // The flag tells ended that the exit came from the time limit, since a killed process does
        // not end normally.
        m_killed = true;
        m_process->kill();
    });
}

VerdictHook::~VerdictHook() {
    if (m_process) {
        // Its signals are cut first, so ended and failed cannot run on a hook that is being
        // destroyed; the wait lasts at most one second.
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(1000);
    }
}

QString VerdictHook::resolve(const QString& program, QString* why) {
    // A name containing a slash or backslash is taken as a path and must be an executable regular
    // file, returned absolute; any other name is looked up on PATH. *why is written without a null
    // check, so callers pass a valid pointer.
    if (program.contains(u'/') || program.contains(u'\\')) {
        const QFileInfo info(program);
        if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
        *why = QStringLiteral("%1 is not an executable file").arg(program);
        return {};
    }
    const QString found = QStandardPaths::findExecutable(program);
    if (found.isEmpty()) *why = QStringLiteral("no program %1 on PATH").arg(program);
    return found;
}

void VerdictHook::run(const PartRecord& r) {
    Job job;
    job.sequence = r.sequence;
    const QString verdict = partVerdictText(r.verdict);
    // The corrected value has 12 significant digits, both here and in KM305_PART_CORRECTED.
    job.arguments = {verdict, r.partId, QString::number(r.correctedOhms, 'g', 12)};
    // The process's own environment is copied and the KM305_PART_ fields are added to it.
    job.environment = QProcessEnvironment::systemEnvironment();
    const auto put = [&job](const char* name, const QString& value) {
        job.environment.insert(QStringLiteral("KM305_PART_") + QLatin1String(name), value);
    };
    put("SEQUENCE", QString::number(r.sequence));
    put("ID", r.partId);
    put("LOT", r.lot);
    put("OPERATOR", r.operatorName);
    put("SERIAL", r.serial);
    put("DEVICE", r.device);
    put("VERDICT", verdict);
    put("RAW", QString::number(r.rawOhms, 'g', 12));
    put("DISPLAY", r.display);
    put("UNIT", r.unit);
    put("CORRECTED", QString::number(r.correctedOhms, 'g', 12));
    put("SETTLE", QString::number(r.settleSeconds, 'f', 3));
    put("JSON", QString::fromUtf8(partJson(r)));
    // At 100 waiting jobs the oldest is dropped and counted as a failure before the new one joins,
    // so the queue never grows past 100.
    if (m_waiting.size() >= kMaxWaiting) {
        tellUser(QStringLiteral("--on-verdict: part %1 dropped: %2 runs wait behind a slow one")
                     .arg(m_waiting.front().sequence)
                     .arg(m_waiting.size()));
        m_waiting.pop_front();
        ++m_failures;
    }
    m_waiting.push_back(std::move(job));
    // While a process runs, the job waits; ended or failed starts the next one.
    if (!m_process) startNext();
}

void VerdictHook::startNext() {
    // An empty queue calls m_onIdle, which is set only while finish waits.
    if (m_waiting.empty()) {
        if (m_onIdle) m_onIdle();
        return;
    }
    Job job = std::move(m_waiting.front());
    m_waiting.pop_front();
    m_running = job.sequence;
    m_killed = false;
    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(job.environment);
    // Its output would mix with the records on stdout: it goes to stderr.
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    m_process->setStandardInputFile(QProcess::nullDevice());
    connect(m_process.get(), &QProcess::finished, this, &VerdictHook::ended);
    // Only FailedToStart is handled here: a process that never started sends no finished, so
    // failed is the only path to the next job.
    connect(m_process.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            failed(QStringLiteral("did not start: %1").arg(m_process->errorString()));
    });
    // The limit starts before the process, so a start that hangs is bounded too.
    m_limit.start(m_timeLimitMs);
    m_process->start(m_program, job.arguments);
}

void VerdictHook::failed(const QString& why) {
    ++m_failures;
    tellUser(QStringLiteral("--on-verdict: %1 for part %2 %3").arg(m_program).arg(m_running).arg(why));
    m_limit.stop();
    // Not from inside the process's own signal.
    QProcess* done = m_process.release();
    done->disconnect(this);
    done->deleteLater();
    QTimer::singleShot(0, this, [this] { startNext(); });
}

void VerdictHook::ended(int exitCode, QProcess::ExitStatus status) {
    // The kill is checked first because a killed process also ends abnormally; with 10000 ms the
    // text reads "10 s".
    if (m_killed)
        failed(QStringLiteral("was stopped after %1 s").arg(m_timeLimitMs / 1000.0));
    else if (status != QProcess::NormalExit)
        failed(QStringLiteral("crashed"));
    else if (exitCode != 0)
        failed(QStringLiteral("ended with status %1").arg(exitCode));
    else {
        m_limit.stop();
        QProcess* done = m_process.release();
        done->disconnect(this);
        done->deleteLater();
        QTimer::singleShot(0, this, [this] { startNext(); });
    }
}

int VerdictHook::finish() {
    // With nothing running or waiting, this returns at once.
    if (!m_process && m_waiting.empty()) return m_failures;
    // At most one time limit for all that is left: the run's end is bounded too.
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    m_onIdle = [&loop] { loop.quit(); };
    // One deadline covers everything left: with the 10 s limit and five jobs waiting, finish waits
    // at most 10 s, not 50 s.
    deadline.start(m_timeLimitMs);
    loop.exec();
    m_onIdle = nullptr;
    // Jobs that never got to run are counted as failures.
    if (!m_waiting.empty()) {
        tellUser(QStringLiteral("--on-verdict: %1 run(s) not made at the end").arg(m_waiting.size()));
        m_failures += int(m_waiting.size());
        m_waiting.clear();
    }
    // A run still going at the deadline is killed and counted, and its signals are cut first so
    // failed does not start another job.
    if (m_process) {
        m_process->disconnect(this);
        m_process->kill();
        m_process->waitForFinished(1000);
        tellUser(QStringLiteral("--on-verdict: %1 for part %2 was stopped at the end")
                     .arg(m_program)
                     .arg(m_running));
        ++m_failures;
        m_process.reset();
    }
    return m_failures;
}

} // namespace km
