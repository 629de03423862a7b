// SPDX-License-Identifier: GPL-3.0-or-later
#include "historysearch.h"

#include "handoff.h"
#include "historystore.h"

#include <QElapsedTimer>
#include <QSet>

#include <algorithm>
#include <deque>

namespace km {

namespace {

// Distinct texts kept for sharing; beyond it a text is stored as it came.
constexpr qsizetype kSharedTexts = 4096;

} // namespace

struct HistorySearch::Job {
    explicit Job(Handoff& handoff) : thread(handoff, "km305-history") {}
    std::atomic<bool> stop{false};
    // UI thread only.
    bool dropped = false;  // cancelled: nothing more reaches the caller
    bool finished = false; // the worker's last hand-off ran
    qint64 seen = 0;       // the last count reported
    Progress progress;
    Done done;
    WorkerThread thread; // last: joined before the rest goes
};

HistorySearch::HistorySearch(Handoff& handoff) : m_handoff(handoff) {}

HistorySearch::~HistorySearch() {
    for (const auto& job : m_jobs) {
        job->dropped = true;
        job->stop = true;
    }
    for (const auto& job : m_jobs)
        job->thread.joinServing();
}

void HistorySearch::reapFinished() {
    std::erase_if(m_jobs, [](const std::unique_ptr<Job>& job) {
        if (!job->finished) return false;
        job->thread.joinServing(); // its body is past its last hand-off: this is brief
        return true;
    });
}

qsizetype HistorySearch::workers() const {
    return std::count_if(m_jobs.begin(), m_jobs.end(), [](const auto& job) { return !job->finished; });
}

void HistorySearch::start(const history::StoreTarget& target, const history::HistoryFilter& filter,
                          qsizetype cap, Progress progress, Done done) {
    cancel();
    reapFinished();
    auto owned = std::make_unique<Job>(m_handoff);
    Job* job = m_current = owned.get();
    job->progress = std::move(progress);
    job->done = std::move(done);
    m_jobs.push_back(std::move(owned));
    cap = std::max<qsizetype>(cap, 1);
    job->thread.start([this, job, target, filter, cap] {
        std::deque<history::HistoryRow> kept;
        // Runs, meters, units, lots and verdicts repeat from row to row: one copy of each text.
        QSet<QString> texts;
        const auto shared = [&texts](QString& text) {
            if (text.isEmpty()) return;
            const auto it = texts.constFind(text);
            if (it != texts.cend())
                text = *it;
            else if (texts.size() < kSharedTexts)
                texts.insert(text);
        };
        qint64 read = 0;
        QElapsedTimer clock;
        clock.start();
        qint64 lastReport = 0;
        Result result;
        result.ok = history::readHistory(
            target, filter,
            [&](const history::HistoryRow& row) {
                if (job->stop) return false;
                ++read;
                history::HistoryRow& r = kept.emplace_back(row);
                for (QString* text :
                     {&r.runId, &r.meterSerial, &r.lot, &r.operatorName, &r.unit, &r.verdict, &r.comparator})
                    shared(*text);
                if (qsizetype(kept.size()) > cap) kept.pop_front();
                if (read == 1 || clock.elapsed() - lastReport >= kProgressMs) {
                    lastReport = clock.elapsed();
                    m_handoff.synchronize([&] {
                        if (job->dropped) return;
                        job->seen = read;
                        if (job->progress) job->progress(read);
                    });
                }
                return !job->stop;
            },
            &result.why);
        result.cancelled = job->stop;
        result.matched = read;
        if (result.ok && !result.cancelled)
            result.rows.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
        kept.clear();
        m_handoff.synchronize([&] {
            if (!job->dropped) {
                job->dropped = true;
                m_current = nullptr;
                if (job->done) job->done(result);
            }
            // After done: a search done starts is not joined from inside this hand-off.
            job->finished = true;
            m_lastWorkerRows = read;
        });
    });
}

void HistorySearch::cancel() {
    Job* job = m_current;
    if (!job) return;
    m_current = nullptr;
    job->stop = true;
    job->dropped = true;
    Result result;
    result.cancelled = true;
    result.matched = job->seen;
    if (job->done) job->done(result);
}

} // namespace km
