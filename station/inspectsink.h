// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The inspect run's sink: one capture rule per meter turns its readings, taken back to back,
// into one record per part; each record goes to the meter's CSV file first (crash-safe), then
// to the screen (a line, or JSON Lines). `--count` counts parts. Part IDs come from a pattern
// or, one line each, from stdin (`--ids -`).

#include "capturerule.h"
#include "correction.h"
#include "journalsink.h"
#include "partid.h"
#include "partjournal.h"
#include "partrecord.h"
#include "station.h"
#include "verdicthook.h"

#include <QElapsedTimer>
#include <QObject>

#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace km {

struct InspectSettings {
    capture::Options capture;
    capture::PartIdPattern partId;
    bool idsFromStdin = false; // --ids -
    QString lot, operatorName;
    double offsetOhms = 0;
    std::optional<capture::TemperatureCorrection> temperature;
    Limits limits;
    qint64 count = 0;  // parts per meter, 0: until stopped
    int pollMs = 0;    // 0: back to back
    QString output;    // pattern, {serial}/{device} for several meters
    Rotation rotation; // --rotate: a new file per day (the record's date) or before one would pass a size
    bool jsonl = false;
    QString onVerdict; // --on-verdict PROGRAM, resolved
};

class InspectSink : public StationSink {
public:
    explicit InspectSink(InspectSettings settings);
    ~InspectSink() override;

    int prepare(Station& station, QString* why) override;
    int start(Station& station, QString* why) override;
    bool reading(StationMeter& meter, qsizetype row, QString* why) override;
    void meterEnded(StationMeter& meter) override;
    void abandon() override;
    int finish(Station& station) override;

    // Each record into the station database (--store), after the file and before the screen: a
    // record shown is committed. False (and *why) ends the meter's stream, as a failed write does.
    std::function<bool(const StationMeter&, const PartRecord&, QString*)> storeRecord;
    // Every record made, after it reached the file and the screen (tests, the window).
    std::function<void(const StationMeter&, const PartRecord&)> onRecord;
    // Each record's JSON handed on (--publish: PREFIX/<serial>/part), after the file and the screen.
    std::function<void(const StationMeter&, const QByteArray&)> publishRecord;
    // The next part's ID from outside (what --ids - reads from stdin); a captured part waits for it.
    void takeId(const QString& id);
    // No more IDs will come: the run ends once the parts waiting for one are written.
    void idsEnded();

private:
    struct PerMeter {
        capture::CaptureRule rule;
        PartJournal journal;
        QString output;
        QString base;      // the name before rotation
        QDate date;        // of the file open now
        QStringList files; // every file written, in order
        qint64 parts = 0;
        qint64 pass = 0, fail = 0, unstable = 0;
        bool toldRange = false;
        explicit PerMeter(const capture::Options& o) : rule(o) {}
    };
    struct Waiting {
        StationMeter* meter;
        PartRecord record;
    };
    PerMeter& of(StationMeter& meter);
    void pollNext(StationMeter& meter);
    bool emitRecord(StationMeter& meter, PartRecord record, QString* why);
    void flushWaiting();
    QString nextId();

    InspectSettings m_settings;
    Station* m_station = nullptr;
    std::map<const StationMeter*, std::unique_ptr<PerMeter>> m_meters;
    std::deque<QString> m_ids;
    std::deque<Waiting> m_waiting;
    bool m_idsEnded = false;
    QElapsedTimer m_clock;
    QObject m_context; // the sessions' signals land here
    bool m_several = false;
    std::unique_ptr<VerdictHook> m_hook;
};

} // namespace km
