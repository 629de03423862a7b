// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The trend plot's points over the reading table, without widgets: rows are taken as the
// table grows, in batches at most every kBatchMs, and the whole table again when it changes
// otherwise (cleared, loaded). The window draws what it holds.

#include "runningstats.h"
#include "trendmath.h"

#include <QObject>
#include <QPointer>

#include <vector>

class QTimer;

namespace km {

class TReadingTable;

class TrendSeries : public QObject {
    Q_OBJECT
public:
    static constexpr int kBatchMs = 100; // appends are taken at most this often

    explicit TrendSeries(const TReadingTable* table, QObject* parent = nullptr);

    // The readings with a value since the start or the last reset, numbered from 1.
    const std::vector<trend::Point>& points() const { return m_points; }
    const trend::Extent& indexExtent() const { return m_indexExtent; }
    const trend::Extent& timeExtent() const { return m_timeExtent; }
    // Every point has a time, in order: a view's points are found by bisection.
    bool timeSorted() const { return m_timeSorted; }
    // The rows taken (with a value or not) and the comparator verdicts their rows keep.
    const RunningStats& stats() const { return m_stats; }
    // Appended rows not yet taken.
    bool pending() const { return !m_pending.empty(); }

public slots:
    // Forgets every row taken; the next appended row starts afresh.
    void reset();
    // Takes the appended rows now instead of at the next batch.
    void flush();

signals:
    // After a batch of appended rows was taken.
    void appended();
    // After the whole table was taken again.
    void retaken();

private:
    void rowsInserted(int first, int last);
    void retake();
    void takeAll();
    void clear();
    void take(int row);

    QPointer<const TReadingTable> m_table;
    QTimer* m_batch;
    std::vector<int> m_pending;
    std::vector<trend::Point> m_points;
    RunningStats m_stats;
    double m_readings = 0;
    trend::Extent m_indexExtent, m_timeExtent;
    bool m_timeSorted = true;
};

} // namespace km
