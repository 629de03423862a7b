// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --output: each meter's rows in a file of its own, on disk as they come (OutputJournal),
// the file as Save writes it at the clean end.

#include "outputjournal.h"
#include "station.h"
#include "xlsxexport.h"

#include <QDate>
#include <QDateTime>

#include <functional>
#include <map>
#include <memory>

namespace km {

// --output names may hold {serial} and {device}, which make one file per meter; with several
// meters they must. False (and *why) for a name that cannot be used.
bool CheckOutputPattern(const QString& pattern, bool severalMeters, QString* why);
// The name for one meter. The serial comes from the device, so each value is reduced to
// letters, digits, '-', '_' and '.' and can never climb out of the folder named.
QString ExpandOutputPattern(const QString& pattern, const QString& devicePath, const QString& serial);

// --rotate: a new file each day, or before a file would pass a size.
struct Rotation {
    bool daily = false;
    qint64 bytes = 0; // 0: no size rotation
    bool isSet() const { return daily || bytes > 0; }
};
// "daily", or a size in bytes with an optional K, M or G (1024, 1024², 1024³, as split(1) reads
// them). False (*why, one line) for anything else.
bool ParseRotation(const QString& text, Rotation* out, QString* why);
// The name of a rotated file: FILE's name with -YYYY-MM-DD before its extension (run.csv ->
// run-2026-12-14.csv), then -2, -3, ... when that name (or its journal) is taken.
QString RotatedName(const QString& file, const QDate& date);

class JournalSink : public StationSink {
public:
    JournalSink(QString pattern, ExistingOutput existing, Rotation rotation = {})
        : m_pattern(std::move(pattern)), m_existing(existing), m_rotation(rotation) {}

    // The time a row is logged at, for daily rotation (a test's own clock).
    std::function<QDateTime()> clock = [] { return QDateTime::currentDateTime(); };
    // Rows a workbook's sheet takes; when one is full the rows go on in the next file, named as
    // --rotate names them (a test's own, smaller).
    qsizetype workbookRows = kXlsxMaxRows;

    // Every name filled in and checked, no two meters on one file, every existing file judged.
    int prepare(Station& station, QString* why) override;
    // Logging starts: only from here on may a file be replaced.
    int start(Station& station, QString* why) override;
    // On disk first: every row any later sink hands on is already in the file.
    bool reading(StationMeter& meter, qsizetype row, QString* why) override;
    void abandon() override;
    int finish(Station& station) override;

private:
    // The meter's file is finished and closed; the next one, named for today, is opened.
    bool rotate(StationMeter& meter, QString* why);

    QString m_pattern;
    ExistingOutput m_existing;
    Rotation m_rotation;
    Station* m_station = nullptr;
    struct Rotating {
        QString base; // the name before rotation (its pattern filled in)
        QDate date;   // of the file open now
        CsvOptions csv;
    };
    std::map<const StationMeter*, Rotating> m_rotating;
    std::map<const StationMeter*, OutputJournal> m_journals;
    // A packet or workbook is made from every row at the end (the meter's table keeps the latest only).
    std::map<const StationMeter*, std::unique_ptr<TReadingTable>> m_everyRow;
};

} // namespace km
