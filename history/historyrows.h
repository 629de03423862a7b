// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The rows of the station database as plain values: what a run, a meter, a reading and a
// captured part hand the store, and what a query gives back. No Qt model, no meter: any
// layer above can fill them.

#include <QByteArray>
#include <QString>

#include <optional>

namespace km::history {

struct RunInfo {
    QString id;      // made once per run (a UUID)
    QString station; // the station's name (the host unless told otherwise)
    QString host;
    QString started; // ISO 8601 with offset
    qint64 startedMs = 0;
    QString options; // the command line's options, as the user gave them
    QString programVersion;
};

struct MeterInfo {
    QString serial; // the bridge's serial, or its node's name when it has none
    QString bridge; // "CP2110", "CH9329"
    QString device; // the node's path
};

// One row of `km305 log --store`: the reading table's row and its value.
struct ReadingRow {
    QString id; // made at capture: the same reading stored twice is one row
    QString runId;
    QString meterSerial;
    qint64 seq = 0;
    QString time; // ISO 8601 with offset
    qint64 timeMs = 0;
    std::optional<qint64> rowNo; // the table's number column
    QString timeText, main, unit, sub;
    std::optional<double> ohms;
    std::optional<double> limitLow, limitHigh; // the run's limits, when it had any
    QString verdict;    // PASS, FAIL or none: the meter's comparator and the run's limits together
    QString comparator; // the meter's own PASS, FAIL or none
};

// One captured part: what `inspect` shows for it.
struct PartRecord {
    QString id; // made at capture: the same record stored twice is one row
    QString runId;
    QString meterSerial;
    qint64 seq = 0;
    QString time; // ISO 8601 with offset
    qint64 timeMs = 0;
    QString partId, lot, operatorName;
    std::optional<double> rawOhms;
    QString rawDisplay; // the display as shown
    std::optional<double> correctedOhms;
    QString unit;
    std::optional<double> offsetOhms;
    std::optional<double> temperatureC;
    QString material;
    std::optional<double> limitLow, limitHigh;
    QString verdict; // PASS, FAIL or unstable
    std::optional<qint64> settleMs;
};

// What `history` and `stats --store` select. Lot and part are a record's: with either, no
// plain reading matches.
struct HistoryFilter {
    QString lot, part, meter;
    std::optional<qint64> sinceMs, untilMs; // inclusive
};

// A row read back: a record or a reading in the columns both have.
struct HistoryRow {
    enum class Kind { Record, Reading };
    Kind kind = Kind::Reading;
    QString id, runId, meterSerial;
    qint64 seq = 0;
    QString time;
    qint64 timeMs = 0;
    QString partId, lot, operatorName;
    QString display, unit;         // the main display as shown, its unit
    std::optional<double> ohms;    // a record's corrected value, a reading's value
    std::optional<double> rawOhms; // a record's raw value
    std::optional<double> limitLow, limitHigh;
    QString verdict;
    QString comparator; // a reading's: the meter's own verdict
};

// What `stats --store` needs of a row, read without the rest.
struct HistoryValue {
    std::optional<double> ohms; // a record's corrected value, a reading's value
    QByteArray comparator;      // a reading's: the meter's own PASS, FAIL or none
    qint64 timeMs = 0;
};

} // namespace km::history
