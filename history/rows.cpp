// SPDX-License-Identifier: GPL-3.0-or-later
#include "rows.h"

namespace km::history {

namespace {

// An empty string stays an empty string here, not NULL.
Value text(const QString& s) {
    return s.toUtf8();
}
// An empty string becomes NULL, so an optional text that was never set is stored as NULL rather
// than as ''.
Value textOrNull(const QString& s) {
    return s.isEmpty() ? Value{} : Value{s.toUtf8()};
}
// A missing number becomes NULL; integer below does the same for whole numbers.
Value real(std::optional<double> v) {
    return v ? Value{*v} : Value{};
}
Value integer(std::optional<qint64> v) {
    return v ? Value{*v} : Value{};
}

// Text and integers read back as text; a real or a NULL gives an empty string, so a NULL part_id
// reads back as ''.
QString textOf(const Value& v) {
    if (const auto* b = std::get_if<QByteArray>(&v)) return QString::fromUtf8(*b);
    if (const auto* i = std::get_if<qint64>(&v)) return QString::number(*i);
    return {};
}
// An integer is widened to a double; text and NULL give no value.
std::optional<double> realOf(const Value& v) {
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* i = std::get_if<qint64>(&v)) return double(*i);
    return std::nullopt;
}
// An integer is returned as is and a real is truncated toward zero (2.9 gives 2). Text is parsed
// with toLongLong, and text that does not parse gives 0, as NULL does.
qint64 integerOf(const Value& v) {
    if (const auto* i = std::get_if<qint64>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return qint64(*d);
    if (const auto* b = std::get_if<QByteArray>(&v)) return b->toLongLong();
    return 0;
}

} // namespace

// The values must follow the runs columns in schema.cpp one for one, because insertSql binds value
// i to column i. An empty ended and no endedMs give NULL, a run still going; when the row is sent
// again at the end, the runs conflict clause takes only these two.
Row toRow(const RunInfo& run, const QString& ended, std::optional<qint64> endedMs) {
    return {text(run.id),      text(run.station),    text(run.host),
            text(run.started), Value{run.startedMs}, textOrNull(ended),
            integer(endedMs),  text(run.options),    text(run.programVersion)};
}

// serial goes first because it is the meters key.
Row toRow(const MeterInfo& meter) {
    return {text(meter.serial), text(meter.bridge), text(meter.device)};
}

// Sixteen values in the readings column order, id first as the key; row_no is the only nullable
// integer here.
Row toRow(const ReadingRow& r) {
    return {text(r.id),       text(r.runId),     text(r.meterSerial), Value{r.seq},
            text(r.time),     Value{r.timeMs},   integer(r.rowNo),    text(r.timeText),
            text(r.main),     text(r.unit),      text(r.sub),         real(r.ohms),
            real(r.limitLow), real(r.limitHigh), text(r.verdict),     text(r.comparator)};
}

// Twenty values in the records column order; the optional text fields go through textOrNull, so a
// record without a lot stores NULL.
Row toRow(const PartRecord& r) {
    return {text(r.id),
            text(r.runId),
            text(r.meterSerial),
            Value{r.seq},
            text(r.time),
            Value{r.timeMs},
            textOrNull(r.partId),
            textOrNull(r.lot),
            textOrNull(r.operatorName),
            real(r.rawOhms),
            textOrNull(r.rawDisplay),
            real(r.correctedOhms),
            textOrNull(r.unit),
            real(r.offsetOhms),
            real(r.temperatureC),
            textOrNull(r.material),
            real(r.limitLow),
            real(r.limitHigh),
            text(r.verdict),
            integer(r.settleMs)};
}

namespace {

// The filter's conditions, for both tables and for records only.
struct Where {
    // common is added to both the records and readings halves; recordOnly goes only into records,
    // because readings has no lot or part_id column.
    QByteArray common, recordOnly;
};

// Placeholders are numbered in the order values are bound, and *params receives the values in that
// order. Example: meter "M1" with sinceMs 1000 gives params {"M1", 1000} and common " AND
// meter_serial = $1 AND t_ms >= $2" on PostgreSQL (?1, ?2 on SQLite).
Where whereOf(const HistoryFilter& f, Dialect d, Row* params) {
    // Cleared first, so numbering starts at 1 whatever the caller passed in.
    params->clear();
    auto bind = [&](Value v) {
        params->push_back(std::move(v));
        return placeholder(d, int(params->size()));
    };
    Where w;
    // The same placeholder serves both halves.
    if (!f.meter.isEmpty()) w.common += " AND meter_serial = " + bind(f.meter.toUtf8());
    if (f.sinceMs) w.common += " AND t_ms >= " + bind(*f.sinceMs);
    if (f.untilMs) w.common += " AND t_ms <= " + bind(*f.untilMs);
    if (!f.lot.isEmpty()) w.recordOnly += " AND lot = " + bind(f.lot.toUtf8());
    if (!f.part.isEmpty()) w.recordOnly += " AND part_id = " + bind(f.part.toUtf8());
    return w;
}

} // namespace

QByteArray valuesSql(const HistoryFilter& f, Dialect d, Row* params) {
    const Where w = whereOf(f, d, params);
    // Only what stats reads crosses to the program: the value, the meter's verdict as a small
    // number (1 PASS, 2 FAIL), the time; no text to decode per row.
    const QByteArray records = "SELECT corrected_ohms AS ohms, 0 AS comparator, t_ms, meter_serial, seq FROM "
                               "records WHERE 1 = 1" +
                               w.common + w.recordOnly;
    // A lot or part filter leaves readings out, since they have neither column, so only records
    // are selected.
    if (!w.recordOnly.isEmpty())
        return "SELECT ohms, comparator, t_ms FROM (" + records + ") v ORDER BY t_ms, meter_serial, seq";
    // Readings turn their comparator text into 1 or 2, and anything else into 0, while records
    // always give 0. meter_serial and seq ride along in the inner select only so the outer ORDER
    // BY can use them.
    return "SELECT ohms, comparator, t_ms FROM (" + records +
           " UNION ALL SELECT value_ohms, CASE comparator WHEN 'PASS' THEN 1 WHEN 'FAIL' THEN 2 ELSE 0 END, "
           "t_ms, "
           "meter_serial, seq FROM readings WHERE 1 = 1" +
           w.common + ") v ORDER BY t_ms, meter_serial, seq";
}

// A row with fewer than three columns gives a default value.
HistoryValue valueFromQuery(const Row& c) {
    static const QByteArray kPass("PASS"), kFail("FAIL"), kNone("none");
    HistoryValue v;
    if (c.size() < 3) return v;
    v.ohms = realOf(c[0]);
    const qint64 comparator = integerOf(c[1]);
    // 0 and any number other than 1 or 2 read as none, so every record reads as none.
    v.comparator = comparator == 1 ? kPass : comparator == 2 ? kFail : kNone;
    v.timeMs = integerOf(c[2]);
    return v;
}

// Both halves list eighteen columns in the same order, records filling reading fields with '' and
// readings filling record fields with NULL, so the union lines up for rowFromQuery.
QByteArray querySql(const HistoryFilter& f, Dialect d, Row* params) {
    const Where w = whereOf(f, d, params);
    const QByteArray& common = w.common;
    const QByteArray& recordOnly = w.recordOnly;
    const QByteArray records =
        "SELECT 'record' AS kind, id, run_id, meter_serial, seq, time, t_ms, part_id, lot, operator, "
        "raw_display AS display, unit, corrected_ohms AS ohms, raw_ohms, limit_low, limit_high, verdict, "
        "'' AS comparator FROM records WHERE 1 = 1" +
        common + recordOnly;
    if (!recordOnly.isEmpty()) return records + " ORDER BY t_ms, meter_serial, seq";
    const QByteArray readings =
        "SELECT 'reading', id, run_id, meter_serial, seq, time, t_ms, NULL, NULL, NULL, main, unit, "
        "value_ohms, NULL, limit_low, limit_high, verdict, comparator FROM readings WHERE 1 = 1" +
        common;
    // Positions 7, 4 and 5 are t_ms, meter_serial and seq.
    return records + " UNION ALL " + readings + " ORDER BY 7, 4, 5";
}

// Reads the eighteen columns by position, as querySql lists them; a shorter row gives a default
// HistoryRow.
HistoryRow rowFromQuery(const Row& c) {
    HistoryRow r;
    if (c.size() < 18) return r;
    // Any kind other than 'record' counts as a reading.
    r.kind = textOf(c[0]) == QLatin1String("record") ? HistoryRow::Kind::Record : HistoryRow::Kind::Reading;
    r.id = textOf(c[1]);
    r.runId = textOf(c[2]);
    r.meterSerial = textOf(c[3]);
    r.seq = integerOf(c[4]);
    r.time = textOf(c[5]);
    r.timeMs = integerOf(c[6]);
    r.partId = textOf(c[7]);
    r.lot = textOf(c[8]);
    r.operatorName = textOf(c[9]);
    r.display = textOf(c[10]);
    r.unit = textOf(c[11]);
    r.ohms = realOf(c[12]);
    r.rawOhms = realOf(c[13]);
    r.limitLow = realOf(c[14]);
    r.limitHigh = realOf(c[15]);
    r.verdict = textOf(c[16]);
    r.comparator = textOf(c[17]);
    return r;
}

} // namespace km::history
