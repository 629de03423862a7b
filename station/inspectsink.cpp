// SPDX-License-Identifier: GPL-3.0-or-later
#include "inspectsink.h"

#include "journalsink.h"
#include "partrecord.h"
#include "readinglog.h"
#include "readingtable.h"
#include "readingvalue.h"

#include <QFileInfo>
#include <QHash>
#include <QTimer>

#include <cstdio>

namespace km {

namespace {

// Rows are kept only while a reading is handled: a shift of back-to-back polls would fill memory.
constexpr qsizetype kRowsKept = 256;

// Writes the line and a newline, then flushes at once, so a program reading stdout through a pipe
// gets each record as soon as it is emitted rather than when the buffer fills.
void printLine(const QByteArray& line) {
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

// The clock starts with the sink. reading() hands its elapsed milliseconds to the capture rule as
// each reading's time, so every meter's readings share one time base.
InspectSink::InspectSink(InspectSettings settings) : m_settings(std::move(settings)) {
    m_clock.start();
}

InspectSink::~InspectSink() = default;

// Finds or makes the meter's state. operator[] inserts an empty pointer on first use, which is
// then filled with a PerMeter whose rule takes the settings' capture options. Later calls for the
// same meter return the same object, so its counters, file and rule carry over from reading to
// reading.
InspectSink::PerMeter& InspectSink::of(StationMeter& meter) {
    auto& p = m_meters[&meter];
    if (!p) p = std::make_unique<PerMeter>(m_settings.capture);
    return *p;
}

// Every meter gets its state here, even with no --output. Only when a pattern is given is a name
// filled in and checked, before any file is opened. The first clash or refused name returns 2 with
// *why; otherwise the result is 0.
int InspectSink::prepare(Station& station, QString* why) {
    m_station = &station;
    m_several = station.several();
    QHash<QString, QString> taken;
    for (const auto& meter : station.meters()) {
        PerMeter& p = of(*meter);
        if (m_settings.output.isEmpty()) continue;
        const THIDDeviceInfo& device = meter->device();
        p.output = ExpandOutputPattern(m_settings.output, device.DevicePath, device.SerialNumber);
        // With rotation, the expanded name is kept as the base and the first file is already a
        // dated one. For example, run.csv becomes run-<today>.csv, or run-<today>-2.csv when that
        // name or its journal exists.
        if (m_settings.rotation.isSet()) {
            p.base = p.output;
            p.date = QDate::currentDate();
            p.output = RotatedName(p.base, p.date);
        }
        // Names are compared as absolute paths, so a relative and an absolute spelling of one file
        // still clash. The hash maps each file to the first meter's device path, which the message
        // names.
        const QString file = QFileInfo(p.output).absoluteFilePath();
        if (taken.contains(file)) {
            *why = QStringLiteral("--output: %1 and %2 would both write %3; name the files by {device}")
                       .arg(taken.value(file), device.DevicePath, p.output);
            return 2;
        }
        taken.insert(file, device.DevicePath);
        QString error;
        if (!PartJournal::check(p.output, &error)) {
            *why = QStringLiteral("--output: %1").arg(error);
            return 2;
        }
    }
    return 0;
}

// The verdict hook is made once per run. Meters that have already ended are skipped. If one
// journal fails to open, abandon() closes every journal opened so far and the result is 1.
int InspectSink::start(Station& station, QString* why) {
    if (!m_settings.onVerdict.isEmpty()) m_hook = std::make_unique<VerdictHook>(m_settings.onVerdict);
    for (const auto& meterPtr : station.meters()) {
        StationMeter& meter = *meterPtr;
        if (meter.ended()) continue;
        PerMeter& p = of(meter);
        if (!p.output.isEmpty() && !p.journal.open(p.output, why)) {
            abandon();
            return 1;
        }
        // files records each file written, in order. finish() reports the first and last of them.
        if (!p.output.isEmpty()) p.files << p.output;
        MeterSession& session = meter.session();
        session.SetRepeat(true);
        // What happened while the meter was silent or gone went unseen.
        QObject::connect(&session, &MeterSession::meterSilent, &m_context, [&p] { p.rule.interrupted(); });
        QObject::connect(&session, &MeterSession::closed, &m_context, [&p] { p.rule.interrupted(); });
        // With pollMs 0, the first poll is sent here. reading() then asks for the next poll after
        // each reading, so the polls run back to back.
        if (m_settings.pollMs == 0) pollNext(meter);
    }
    return 0;
}

// Does nothing for a disconnected session. A new poll is sent only when no command is queued, so a
// call while a command is pending just restarts the timer and never stacks a second poll.
void InspectSink::pollNext(StationMeter& meter) {
    MeterSession& session = meter.session();
    if (!session.Connected()) return;
    // The sampling clock stays as the watch for a reply that never comes.
    session.SamplingTimer().start();
    if (session.CommandManager().Count() == 0) session.Poll();
}

// The panel state and the elapsed time become one capture::Reading, which is fed to the meter's
// rule. The rule's notice is turned into a message to the operator, and a step that carries a
// capture becomes a PartRecord. The row argument is unused. The result is false only when emitting
// the record failed.
bool InspectSink::reading(StationMeter& meter, qsizetype, QString* why) {
    PerMeter& p = of(meter);
    MeterSession& session = meter.session();
    const TPanelState& panel = session.Panel();
    const capture::Reading r = captureReadingOf(panel, m_clock.elapsed());
    const capture::CaptureRule::Step step = p.rule.feed(r);
    switch (step.notice) {
    case capture::Notice::Hold:
        m_station->tell(meter, QStringLiteral("the meter is on HOLD: no part is captured until it measures "
                                              "again (START)"));
        break;
    case capture::Notice::NotLifted:
        m_station->tell(meter, QStringLiteral("the reading changed with no open reading since the last part: "
                                              "lift the probes between parts (this part is not captured)"));
        break;
    case capture::Notice::RangeChanged:
        // toldRange is never reset, so the range message is shown once per meter for the whole
        // run.
        if (!p.toldRange)
            m_station->tell(meter, QStringLiteral("the range changed while a part settled: its readings are "
                                                  "taken from the new range on (said once)"));
        p.toldRange = true;
        break;
    default:
        break;
    }
    // With kRowsKept at 256, the meter's table is emptied as soon as it holds 257 rows.
    if (session.Table().recordCount() > kRowsKept) session.Table().clear();
    bool ok = true;
    if (step.capture) {
        const capture::Capture& c = *step.capture;
        PartRecord record;
        record.lot = m_settings.lot;
        record.operatorName = m_settings.operatorName;
        record.serial = meter.device().SerialNumber;
        record.device = meter.device().DevicePath;
        record.time = QDateTime::currentDateTime();
        record.rawOhms = c.ohms;
        record.display = c.text;
        record.unit = c.unit;
        record.offsetOhms = m_settings.offsetOhms;
        record.temperature = m_settings.temperature;
        // The correction uses the run's offset and optional temperature. The verdict is then
        // judged from the capture's kind, the corrected value, the limits and the panel's own
        // comparator state.
        record.correctedOhms = correctedValue(c.ohms, m_settings.offsetOhms, m_settings.temperature);
        record.limits = m_settings.limits;
        record.verdict = partVerdict(c.kind, record.correctedOhms, m_settings.limits,
                                     verdictFromPanel(panel.Comp, panel.Pass, panel.Fail));
        // settleMs() is in milliseconds. For example, 1500 ms is stored as 1.5 seconds.
        record.settleSeconds = double(c.settleMs()) / 1000.0;
        // With --ids -, a queued ID is used at once if there is one. Otherwise the record waits in
        // m_waiting and ok stays true, so polling goes on. A waiting record has no sequence and is
        // not counted until it is emitted.
        if (m_settings.idsFromStdin) {
            if (m_ids.empty()) {
                m_station->tell(meter, QStringLiteral("a part is captured: waiting for its ID on stdin"));
                m_waiting.push_back({&meter, std::move(record)});
            } else {
                record.partId = nextId();
                ok = emitRecord(meter, std::move(record), why);
            }
        } else {
            ok = emitRecord(meter, std::move(record), why);
        }
    }
    // The next poll is asked for only after success, and only if the meter is still live.
    // emitRecord itself may have ended the meter on reaching --count.
    if (ok && m_settings.pollMs == 0 && !meter.ended()) pollNext(meter);
    return ok;
}

bool InspectSink::emitRecord(StationMeter& meter, PartRecord record, QString* why) {
    PerMeter& p = of(meter);
    // The sequence is one-based per meter: the meter's third emitted part gets 3. The pattern ID
    // is made from this number unless IDs come from stdin.
    record.sequence = p.parts + 1;
    if (!m_settings.idsFromStdin) record.partId = m_settings.partId.make(record.sequence);
    const QByteArray line = partCsvLine(record);
    const Rotation& rotation = m_settings.rotation;
    // A file is rotated only once it holds a record, so a new file is never left empty. Daily
    // rotation compares the record's date with the open file's date. Size rotation counts the line
    // about to be written. For example, a limit of 1024, with 1000 bytes written and a 40-byte
    // line, gives 1040 > 1024, so the file rotates first.
    if (rotation.isSet() && p.journal.isOpen() && p.journal.records() > 0 &&
        ((rotation.daily && record.time.date() != p.date) ||
         (rotation.bytes > 0 && p.journal.bytes() + line.size() > rotation.bytes))) {
        // The file is finished and closed before the next one opens.
        if (!p.journal.close()) {
            *why = QStringLiteral("could not finish %1; no more records are written").arg(p.output);
            return false;
        }
        // The new date comes from the record's time, so a size rotation also moves the file's date
        // on.
        p.date = record.time.date();
        p.output = RotatedName(p.base, p.date);
        if (!PartJournal::check(p.output, why) || !p.journal.open(p.output, why)) return false;
        p.files << p.output;
    }
    // On disk first: every record shown is already in the file.
    if (p.journal.isOpen() && !p.journal.append(line, why)) return false;
    // The store is called after the file. A record it refuses is already on disk, but it is not
    // counted, shown or published.
    if (storeRecord && !storeRecord(meter, record, why)) return false;
    ++p.parts;
    switch (record.verdict) {
    case PartRecord::Verdict::Pass:
        ++p.pass;
        break;
    case PartRecord::Verdict::Fail:
        ++p.fail;
        break;
    case PartRecord::Verdict::Unstable:
        ++p.unstable;
        break;
    case PartRecord::Verdict::None:
        break;
    }
    // The JSON is built once. It goes to the screen when jsonl is set, and it is always what
    // publishRecord gets.
    const QByteArray json = partJson(record);
    printLine(m_settings.jsonl ? json : partTextLine(record, m_several));
    if (publishRecord) publishRecord(meter, json);
    if (m_hook) m_hook->run(record);
    if (onRecord) onRecord(meter, record);
    // With --count 5, the meter ends with status 0 right after its fifth part is emitted.
    if (m_settings.count > 0 && p.parts >= m_settings.count) m_station->endMeter(meter, 0, {});
    return true;
}

// The ID is queued, then used at once for any parts already waiting, oldest first.
void InspectSink::takeId(const QString& id) {
    m_ids.push_back(id);
    flushWaiting();
}

// If IDs are still queued, the run is not stopped here; nextId() stops it when the last one is
// taken. The message is shown only when no part waits, because finish() reports waiting parts
// itself.
void InspectSink::idsEnded() {
    m_idsEnded = true;
    if (m_station && m_ids.empty()) {
        if (m_waiting.empty()) tellUser(QStringLiteral("stdin ended: no more part IDs"));
        m_station->stop();
    }
}

// m_ids must not be empty here. Every caller checks this first.
QString InspectSink::nextId() {
    const QString id = m_ids.front();
    m_ids.pop_front();
    // The last ID is used: the run ends once its record is written.
    if (m_idsEnded && m_ids.empty() && m_station) m_station->stop();
    return id;
}

// Waiting parts are paired with IDs in arrival order. A failed emit ends only that part's meter,
// with status 1 and the reason, and the loop goes on with the remaining parts.
void InspectSink::flushWaiting() {
    while (!m_waiting.empty() && !m_ids.empty()) {
        Waiting w = std::move(m_waiting.front());
        m_waiting.pop_front();
        w.record.partId = nextId();
        QString why;
        if (!emitRecord(*w.meter, std::move(w.record), &why)) m_station->endMeter(*w.meter, 1, why);
    }
}

// A meter that ends is treated like a silent one: its rule is told an interruption.
void InspectSink::meterEnded(StationMeter& meter) {
    of(meter).rule.interrupted();
}

// Journals are only closed. Unlike finish(), nothing is reported and no summary is printed.
void InspectSink::abandon() {
    for (auto& [meter, p] : m_meters)
        p->journal.close();
}

int InspectSink::finish(Station&) {
    int status = 0;
    // Parts captured while no ID came are still written, with no ID: never lost in silence.
    if (!m_waiting.empty())
        tellUser(QStringLiteral("%1 captured part(s) got no ID before stdin ended: written without one")
                     .arg(m_waiting.size()));
    while (!m_waiting.empty()) {
        Waiting w = std::move(m_waiting.front());
        m_waiting.pop_front();
        QString why;
        // The record still waits for an ID, so emitRecord leaves its partId unset.
        if (!emitRecord(*w.meter, std::move(w.record), &why)) {
            tellUser(why);
            status = 1;
        }
    }
    // Its failures were told as they came; they make the run fail.
    if (m_hook && m_hook->finish() > 0) status = 1;
    for (auto& [meter, p] : m_meters) {
        const QString who = m_several ? meter->device().DevicePath + QStringLiteral(": ") : QString();
        bool removed = false;
        const QString file = p->journal.fileName();
        // close() also reports, through removed, whether the file was deleted rather than kept.
        if (!p->journal.close(&removed)) {
            tellUser(QStringLiteral("%1could not finish %2").arg(who, file));
            status = 1;
        }
        if (removed) tellUser(QStringLiteral("%1no part was captured: %2 not kept").arg(who, file));
        if (p->parts > 0) {
            // For example, 10 parts with 6 PASS, 2 FAIL and 1 unstable leave 1 part without a
            // verdict.
            const qint64 none = p->parts - p->pass - p->fail - p->unstable;
            tellUser(QStringLiteral("%1%2 part(s): %3 PASS, %4 FAIL, %5 unstable%6%7")
                         .arg(who)
                         .arg(p->parts)
                         .arg(p->pass)
                         .arg(p->fail)
                         .arg(p->unstable)
                         .arg(none > 0 ? QStringLiteral(", %1 without a verdict (no limits)").arg(none)
                                       : QString())
                         .arg(p->files.size() > 1 ? QStringLiteral(", in %1 files, %2 to %3")
                                                        .arg(p->files.size())
                                                        .arg(p->files.first(), p->files.last())
                              : file.isEmpty() ? QString()
                                               : QStringLiteral(", in ") + file));
        }
    }
    return status;
}

} // namespace km
