// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --on-verdict PROGRAM: after each record, PROGRAM runs (no shell) with the verdict, the part ID and
// the corrected value in ohms as arguments and every field of the record in the environment
// (KM305_PART_*). The hook for stack lights, PLCs and label printers: one run at a time, in
// the parts' order, each bounded in time and its failure told; the capture never waits for it.

#include "partrecord.h"

#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>

namespace km {

class VerdictHook : public QObject {
public:
    // Runs longer than this are killed and told.
    static constexpr int kTimeLimitMs = 10000;
    // Runs waiting behind a slow one; beyond, the oldest waiting is dropped and told.
    static constexpr size_t kMaxWaiting = 100;

    explicit VerdictHook(QString program, int timeLimitMs = kTimeLimitMs);
    ~VerdictHook() override;

    // The program to run: a path to an executable file, or a name found on PATH; empty and *why
    // when there is none.
    static QString resolve(const QString& program, QString* why);

    void run(const PartRecord& record);
    // The end: what is waiting or running gets at most the time limit, then is killed. The
    // number of runs that failed, were killed or dropped.
    int finish();
    int failures() const { return m_failures; }

private:
    struct Job {
        QStringList arguments;
        QProcessEnvironment environment;
        qint64 sequence;
    };
    void startNext();
    void ended(int exitCode, QProcess::ExitStatus status);
    void failed(const QString& why);

    QString m_program;
    int m_timeLimitMs;
    std::deque<Job> m_waiting;
    std::unique_ptr<QProcess> m_process;
    QTimer m_limit;
    qint64 m_running = 0; // its part's sequence
    bool m_killed = false;
    int m_failures = 0;
    std::function<void()> m_onIdle; // nothing running or waiting (the end waits for it)
};

} // namespace km
