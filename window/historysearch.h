// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A search of the station database off the UI thread: a worker reads the rows a filter selects
// (history::readHistory) and keeps the newest `cap` of them, so memory stays bounded however
// many match; its count and its result reach the UI thread through the hand-off only. A
// cancelled search answers at once; a worker still waiting on a server ends on its own and
// its result is dropped.

#include "historyrows.h"
#include "storeurl.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace km {

class Handoff;

class HistorySearch {
public:
    struct Result {
        bool ok = false;
        bool cancelled = false;
        QString why;                           // when neither ok nor cancelled
        std::vector<history::HistoryRow> rows; // the newest `cap` that matched, oldest first
        qint64 matched = 0;                    // every row read (up to a cancel)
    };
    using Progress = std::function<void(qint64 rowsRead)>;
    using Done = std::function<void(Result& result)>;

    // Progress comes on the first row and then at most every kProgressMs.
    static constexpr int kProgressMs = 100;

    explicit HistorySearch(Handoff& handoff);
    ~HistorySearch(); // cancels; waits for the workers, serving their hand-offs
    HistorySearch(const HistorySearch&) = delete;
    HistorySearch& operator=(const HistorySearch&) = delete;

    // UI thread. A search still running is cancelled first (its done is called, cancelled).
    void start(const history::StoreTarget& target, const history::HistoryFilter& filter, qsizetype cap,
               Progress progress, Done done);
    // UI thread: done is called at once, cancelled; the worker stops at its next row.
    void cancel();
    bool running() const { return m_current != nullptr; }
    // Workers still reading, cancelled ones too; and the rows the last one to end had read.
    qsizetype workers() const;
    qint64 lastWorkerRows() const { return m_lastWorkerRows; }

private:
    struct Job;
    void reapFinished();

    Handoff& m_handoff;
    std::vector<std::unique_ptr<Job>> m_jobs; // the current one last; cancelled ones until they end
    Job* m_current = nullptr;
    qint64 m_lastWorkerRows = 0;
};

} // namespace km
