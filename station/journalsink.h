// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// --output: each meter's rows in a file of its own, on disk as they come (OutputJournal),
// the file as Save writes it at the clean end.

#include "outputjournal.h"
#include "station.h"

#include <map>
#include <memory>

namespace km {

// --output names may hold {serial} and {device}, which make one file per meter; with several
// meters they must. False (and *why) for a name that cannot be used.
bool CheckOutputPattern(const QString& pattern, bool severalMeters, QString* why);
// The name for one meter. The serial comes from the device, so each value is reduced to
// letters, digits, '-', '_' and '.' and can never climb out of the folder named.
QString ExpandOutputPattern(const QString& pattern, const QString& devicePath, const QString& serial);

class JournalSink : public StationSink {
public:
    JournalSink(QString pattern, ExistingOutput existing)
        : m_pattern(std::move(pattern)), m_existing(existing) {}

    // Every name filled in and checked, no two meters on one file, every existing file judged.
    int prepare(Station& station, QString* why) override;
    // Logging starts: only from here on may a file be replaced.
    int start(Station& station, QString* why) override;
    // On disk first: every row any later sink hands on is already in the file.
    bool reading(StationMeter& meter, qsizetype row, QString* why) override;
    void abandon() override;
    int finish(Station& station) override;

private:
    QString m_pattern;
    ExistingOutput m_existing;
    std::map<const StationMeter*, OutputJournal> m_journals;
    // A packet or workbook is made from every row at the end (the meter's table keeps the latest only).
    std::map<const StationMeter*, std::unique_ptr<TReadingTable>> m_everyRow;
};

} // namespace km
