// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --store: every reading of the run in the station database (history/), committed before
// any later sink shows or publishes it, and the run's start and end. A record's ID is made
// here, from the run's UUID, the meter and its count, so storing it twice keeps one row.

#include "historystore.h"
#include "partrecord.h"
#include "station.h"

#include <map>

namespace km {

class HistorySink : public StationSink {
public:
    // drainSeconds: at the end, the while a PostgreSQL server gets to take what waits.
    // readings off (inspect): only what `record` is handed is stored, not every poll.
    HistorySink(history::StoreTarget target, QString options, int drainSeconds = 10, bool readings = true)
        : m_target(std::move(target)), m_options(std::move(options)), m_drainSeconds(drainSeconds),
          m_readings(readings) {}

    // The database opened (and a PostgreSQL server asked) before any bridge is.
    int prepare(Station& station, QString* why) override;
    int start(Station& station, QString* why) override;
    bool reading(StationMeter& meter, qsizetype row, QString* why) override;
    // A captured part, committed before it returns; its ID is the run, the meter and the part's
    // sequence. False (and *why) when the database did not take it.
    bool record(const StationMeter& meter, const PartRecord& part, QString* why);
    void abandon() override;
    int finish(Station& station) override;

    // The meter's name in the database: its serial, or its node's name when it has none.
    static QString meterName(const StationMeter& meter);

private:
    history::StoreTarget m_target;
    QString m_options;
    int m_drainSeconds;
    bool m_readings;
    std::unique_ptr<history::HistoryStore> m_store;
    QString m_runId;
    std::map<const StationMeter*, qint64> m_seq;
};

} // namespace km
