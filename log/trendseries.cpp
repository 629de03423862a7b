// SPDX-License-Identifier: GPL-3.0-or-later
#include "trendseries.h"

#include "readingtable.h"
#include "readingvalue.h"

#include <QTimer>

namespace km {

TrendSeries::TrendSeries(const TReadingTable* table, QObject* parent)
    : QObject(parent), m_table(table), m_batch(new QTimer(this)) {
    m_batch->setSingleShot(true);
    m_batch->setInterval(kBatchMs);
    connect(m_batch, &QTimer::timeout, this, &TrendSeries::flush);
    if (table) {
        connect(table, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex&, int first, int last) { rowsInserted(first, last); });
        // Anything but an append may have changed rows already taken: start over.
        connect(table, &QAbstractItemModel::rowsRemoved, this, &TrendSeries::retake);
        connect(table, &QAbstractItemModel::rowsMoved, this, &TrendSeries::retake);
        connect(table, &QAbstractItemModel::modelReset, this, &TrendSeries::retake);
        connect(table, &QAbstractItemModel::layoutChanged, this, &TrendSeries::retake);
    }
    takeAll();
}

void TrendSeries::rowsInserted(int first, int last) {
    for (int r = first; r <= last; ++r)
        m_pending.push_back(r);
    if (!m_batch->isActive()) m_batch->start();
}

void TrendSeries::flush() {
    m_batch->stop();
    if (m_pending.empty()) return;
    // Rows gone with the table since they came are not read.
    const int rows = m_table ? m_table->rowCount() : 0;
    for (int r : m_pending)
        if (r < rows) take(r);
    m_pending.clear();
    emit appended();
}

void TrendSeries::reset() {
    clear();
}

void TrendSeries::retake() {
    takeAll();
    emit retaken();
}

void TrendSeries::takeAll() {
    clear();
    if (!m_table) return;
    const int rows = m_table->rowCount();
    m_points.reserve(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r)
        take(r);
}

void TrendSeries::clear() {
    m_batch->stop();
    m_pending.clear();
    m_stats.reset();
    m_points.clear();
    m_readings = 0;
    m_indexExtent = {};
    m_timeExtent = {};
    m_timeSorted = true;
}

void TrendSeries::take(int row) {
    const std::optional<double> ohms = m_table->ohms(row);
    m_stats.add(ohms, m_table->comparatorVerdict(row));
    m_readings += 1;
    if (!ohms) return;
    trend::Point p{m_readings, std::nullopt, *ohms};
    if (const auto when = readingTime(m_table->text(row, TReadingTable::aTime)))
        p.msecs = when->toMSecsSinceEpoch();
    m_indexExtent.add(p.index);
    if (p.msecs) {
        const double t = static_cast<double>(*p.msecs);
        if (m_timeExtent.any && t < m_timeExtent.hi) m_timeSorted = false;
        m_timeExtent.add(t);
    } else {
        m_timeSorted = false;
    }
    m_points.push_back(p);
}

} // namespace km
