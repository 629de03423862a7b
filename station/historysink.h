// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --store: every reading of the run in the station database (history/), committed before
// any later sink shows or publishes it, and the run's start and end. A record's ID is made
// here, from the run's UUID, the meter and its count, so storing it twice keeps one row.

#include "historystore.h"
#include "station.h"

#include <map>

namespace km {

class HistorySink : public StationSink {
public:
    // drainSeconds: at the end, the while a PostgreSQL server gets to take what waits.
    HistorySink(history::StoreTarget target, QString options, int drainSeconds = 10)
        : m_target(std::move(target)), m_options(std::move(options)), m_drainSeconds(drainSeconds) {}

    // The database opened (and a PostgreSQL server asked) before any bridge is.
    int prepare(Station& station, QString* why) override;
    int start(Station& station, QString* why) override;
    bool reading(StationMeter& meter, qsizetype row, QString* why) override;
    void abandon() override;
    int finish(Station& station) override;

    // The meter's name in the database: its serial, or its node's name when it has none.
    static QString meterName(const StationMeter& meter);

private:
    history::StoreTarget m_target;
    QString m_options;
    int m_drainSeconds;
    std::unique_ptr<history::HistoryStore> m_store;
    QString m_runId;
    std::map<const StationMeter*, qint64> m_seq;
};

} // namespace km
