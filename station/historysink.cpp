// SPDX-License-Identifier: GPL-3.0-or-later
#include "historysink.h"

#include "readingjson.h"
#include "readingtable.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QSysInfo>
#include <QUuid>

namespace km {

namespace {

// Writes a station run into a history store. prepare must open the store first. start then creates
// a run id and registers every meter that has not ended. reading and record each add one row,
// keyed by run id, meter name and a sequence number. finish ends the run, gives a PostgreSQL
// target time to take the queued rows, and closes the store. abandon closes it without ending the
// run.
QString verdictText(Verdict v) {
    return v == Verdict::None ? QStringLiteral("none") : QString::fromLatin1(verdictLabel(v));
}

} // namespace

QString HistorySink::meterName(const StationMeter& meter) {
    const THIDDeviceInfo& d = meter.device();
    // Without a serial number, the file name of the device path is used, so row ids always carry
    // some meter name.
    return d.SerialNumber.isEmpty() ? QFileInfo(d.DevicePath).fileName() : d.SerialNumber;
}

int HistorySink::prepare(Station&, QString* why) {
    // Lines from the forwarder's thread go straight to stderr: a whole line per call.
    m_store = history::HistoryStore::open(
        m_target, [](const QString& line) { tellUser(line); }, why);
    // Returns 0 when the store opened and 1 otherwise, with why filled by open.
    return m_store ? 0 : 1;
}

int HistorySink::start(Station& station, QString* why) {
    const QDateTime now = QDateTime::currentDateTime();
    // A new id for each run, used as the first part of every row id.
    m_runId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString host = QSysInfo::machineHostName();
    if (!m_store->beginRun({m_runId, host, host, isoTimeWithOffset(now), now.toMSecsSinceEpoch(), m_options,
                            QCoreApplication::applicationVersion()},
                           why))
        return 1;
    for (const auto& meter : station.meters()) {
        // Meters that have already ended are not registered.
        if (meter->ended()) continue;
        const THIDDeviceInfo& d = meter->device();
        if (!m_store->addMeter({meterName(*meter),
                                d.Model == DMCP2110 ? QStringLiteral("CP2110") : QStringLiteral("CH9329"),
                                d.DevicePath},
                               why))
            return 1;
    }
    return 0;
}

bool HistorySink::reading(StationMeter& meter, qsizetype row, QString* why) {
    // When readings are not kept, success is reported so the caller carries on.
    if (!m_readings) return true;
    const TReadingTable& table = meter.session().Table();
    const QDateTime now = QDateTime::currentDateTime();
    // Each meter's count starts at 1 on its first reading. The first row id is then, for example,
    // "<run>/<serial>/1".
    const qint64 seq = ++m_seq[&meter];
    const QString name = meterName(meter);
    history::ReadingRow r;
    r.id = QStringLiteral("%1/%2/%3").arg(m_runId, name).arg(seq);
    r.runId = m_runId;
    r.meterSerial = name;
    r.seq = seq;
    r.time = isoTimeWithOffset(now);
    r.timeMs = now.toMSecsSinceEpoch();
    // rowNo keeps its default when the table gives the row no number.
    if (const auto n = table.number(row)) r.rowNo = *n;
    r.timeText = table.text(row, TReadingTable::aTime);
    r.main = table.text(row, TReadingTable::aMValue);
    r.unit = table.text(row, TReadingTable::aMUnit);
    r.sub = table.text(row, TReadingTable::aSValue);
    r.ohms = table.ohms(row);
    r.limitLow = table.limits().lo;
    r.limitHigh = table.limits().hi;
    r.verdict = verdictText(table.verdict(row));
    r.comparator = verdictText(table.comparatorVerdict(row));
    if (m_store->addReading(r, why)) return true;
    *why = QStringLiteral("the station database: %1").arg(*why);
    return false;
}

bool HistorySink::record(const StationMeter& meter, const PartRecord& part, QString* why) {
    if (!m_store) {
        *why = QStringLiteral("the station database is closed");
        return false;
    }
    const QString name = meterName(meter);
    history::PartRecord r;
    // The id uses the part's own sequence number, not the count kept for readings.
    r.id = QStringLiteral("%1/%2/%3").arg(m_runId, name).arg(part.sequence);
    r.runId = m_runId;
    r.meterSerial = name;
    r.seq = part.sequence;
    r.time = isoTimeWithOffset(part.time);
    r.timeMs = part.time.toMSecsSinceEpoch();
    r.partId = part.partId;
    r.lot = part.lot;
    r.operatorName = part.operatorName;
    r.rawOhms = part.rawOhms;
    r.rawDisplay = part.display;
    r.correctedOhms = part.correctedOhms;
    r.unit = part.unit;
    r.offsetOhms = part.offsetOhms;
    // Temperature and material are filled in only when the part has a temperature.
    if (part.temperature) {
        r.temperatureC = part.temperature->partC;
        r.material = part.temperature->material;
    }
    r.limitLow = part.limits.lo;
    r.limitHigh = part.limits.hi;
    r.verdict = partVerdictText(part.verdict);
    // Rounds to the nearest millisecond: 1.2346 s becomes 1234.6 + 0.5, which truncates to 1235.
    r.settleMs = qint64(part.settleSeconds * 1000 + 0.5);
    if (m_store->addRecord(r, why)) return true;
    *why = QStringLiteral("the station database: %1").arg(*why);
    return false;
}

void HistorySink::abandon() {
    // finish then returns 0 without ending the run.
    m_store.reset();
}

int HistorySink::finish(Station&) {
    if (!m_store) return 0;
    const QDateTime now = QDateTime::currentDateTime();
    QString why;
    int status = 0;
    // The run is ended only if start set an id. A failure is reported and sets status 1, but the
    // PostgreSQL hand-off still proceeds.
    if (!m_runId.isEmpty() && !m_store->endRun(isoTimeWithOffset(now), now.toMSecsSinceEpoch(), &why)) {
        tellUser(QStringLiteral("the station database: %1").arg(why));
        status = 1;
    }
    // A short settle first, so the user hears about the wait only when rows are still waiting
    // after it.
    if (m_target.kind == history::StoreTarget::Kind::Postgres) {
        // The last rows are usually on their way: only a wait worth mentioning is said.
        m_store->settle(1000);
        if (const qint64 waiting = m_store->waiting(); waiting > 0)
            tellUser(QStringLiteral("handing PostgreSQL at %1 the %2 rows not yet taken (at most %3 s)")
                         .arg(m_target.pgWhere())
                         .arg(waiting)
                         .arg(m_drainSeconds));
        // Waits at most m_drainSeconds, converted to milliseconds, and returns the number of rows
        // not yet taken.
        const qint64 left = m_store->drain(m_drainSeconds * 1000);
        if (left > 0)
            tellUser(
                QStringLiteral("%1 rows still wait in %2 for PostgreSQL at %3; the next run with --store %4 "
                               "sends them")
                    .arg(left)
                    .arg(m_target.path, m_target.pgWhere(), QString::fromUtf8(history::queueName(m_target))));
    }
    // The store is closed whatever the outcome of the steps above.
    m_store.reset();
    return status;
}

} // namespace km
