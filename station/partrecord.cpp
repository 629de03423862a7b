// SPDX-License-Identifier: GPL-3.0-or-later
#include "partrecord.h"

#include "csvexport.h"
#include "readingjson.h"
#include "readinglog.h"
#include "readingvalue.h"

namespace km {

namespace {

// The value is printed with 12 significant digits, switching to an exponent for very large or
// small values. For example, 0.1+0.2 prints as "0.3", not with its float noise. CSV, JSON and
// screen all use this form.
QString number(double v) {
    return QString::number(v, 'g', 12);
}

QString optionalNumber(const std::optional<double>& v) {
    return v ? number(*v) : QString();
}

// A missing value becomes the JSON literal null, where the CSV writes an empty field.
QByteArray jsonNumber(const std::optional<double>& v) {
    return v ? number(*v).toUtf8() : QByteArrayLiteral("null");
}

// The record's fields in the header's order, as text.
QStringList fieldsOf(const PartRecord& r) {
    // Without a temperature correction its three fields are empty strings rather than left out.
    // This keeps every line at the header's 19 columns.
    const auto& t = r.temperature;
    return {QString::number(r.sequence),
            r.partId,
            r.lot,
            r.operatorName,
            r.serial,
            r.device,
            isoTimeWithOffset(r.time),
            number(r.rawOhms),
            r.display,
            r.unit,
            number(r.offsetOhms),
            t ? number(t->partC) : QString(),
            t ? t->material : QString(),
            t ? number(t->refC) : QString(),
            number(r.correctedOhms),
            optionalNumber(r.limits.lo),
            optionalNumber(r.limits.hi),
            partVerdictText(r.verdict),
            QString::number(r.settleSeconds, 'f', 3)};
}

} // namespace

PartRecord::Verdict partVerdict(capture::Capture::Kind kind, double correctedOhms, const Limits& limits,
                                km::Verdict comparator) {
    // Unstable wins over both the limits and the comparator. Set limits then win over the
    // comparator. Example: limits set and the corrected value inside them gives Pass, whatever the
    // comparator showed. Any km::Verdict other than Pass or Fail becomes None.
    if (kind == capture::Capture::Kind::Unstable) return PartRecord::Verdict::Unstable;
    const km::Verdict v = limits.isSet() ? judge(limits, correctedOhms) : comparator;
    return v == km::Verdict::Pass   ? PartRecord::Verdict::Pass
           : v == km::Verdict::Fail ? PartRecord::Verdict::Fail
                                    : PartRecord::Verdict::None;
}

QString partVerdictText(PartRecord::Verdict v) {
    switch (v) {
    case PartRecord::Verdict::Pass:
        return QStringLiteral("PASS");
    case PartRecord::Verdict::Fail:
        return QStringLiteral("FAIL");
    case PartRecord::Verdict::Unstable:
        return QStringLiteral("unstable");
    case PartRecord::Verdict::None:
        // None falls through to the empty string. partTextLine shows that as "-", and the CSV
        // leaves the column empty.
        break;
    }
    return {};
}

double correctedValue(double rawOhms, double offsetOhms,
                      const std::optional<capture::TemperatureCorrection>& temperature) {
    // Example: raw 10.05 Ω with offset 0.05 Ω gives 10.0 Ω. The temperature correction, if any, is
    // applied to that 10.0, not to the raw value.
    const double r = rawOhms - offsetOhms;
    return temperature ? temperature->apply(r) : r;
}

QStringList partCsvHeader() {
    // The order and count here must stay in step with fieldsOf. A column added to one but not the
    // other shifts every later field under the wrong name.
    return {QStringLiteral("Sequence"),  QStringLiteral("Part ID"),       QStringLiteral("Lot"),
            QStringLiteral("Operator"),  QStringLiteral("Serial"),        QStringLiteral("Device"),
            QStringLiteral("Time"),      QStringLiteral("Raw (Ohm)"),     QStringLiteral("Display"),
            QStringLiteral("Unit"),      QStringLiteral("Offset (Ohm)"),  QStringLiteral("Temperature (C)"),
            QStringLiteral("Material"),  QStringLiteral("Reference (C)"), QStringLiteral("Corrected (Ohm)"),
            QStringLiteral("Low (Ohm)"), QStringLiteral("High (Ohm)"),    QStringLiteral("Verdict"),
            QStringLiteral("Settle (s)")};
}

QByteArray partCsvHeaderLine() {
    return csvRecord(partCsvHeader());
}

QByteArray partCsvLine(const PartRecord& r) {
    return csvRecord(fieldsOf(r));
}

// The object is built by hand so the keys keep the CSV's order. Numbers go through the same
// 12-digit number(), so a JSON record and its CSV line carry the same figures.
QByteArray partJson(const PartRecord& r) {
    const auto& t = r.temperature;
    QByteArray out;
    out += "{\"sequence\":" + QByteArray::number(r.sequence);
    out += ",\"part_id\":" + jsonString(r.partId);
    out += ",\"lot\":" + jsonString(r.lot);
    out += ",\"operator\":" + jsonString(r.operatorName);
    out += ",\"serial\":" + jsonString(r.serial);
    out += ",\"device\":" + jsonString(r.device);
    out += ",\"time\":" + jsonString(isoTimeWithOffset(r.time));
    out += ",\"raw\":" + jsonNumber(r.rawOhms);
    out += ",\"display\":" + jsonString(r.display);
    out += ",\"unit\":" + jsonString(r.unit);
    out += ",\"offset\":" + jsonNumber(r.offsetOhms);
    out += ",\"temperature\":" + jsonNumber(t ? std::optional<double>(t->partC) : std::nullopt);
    out += ",\"material\":" + (t ? jsonString(t->material) : QByteArrayLiteral("null"));
    out += ",\"ref_temperature\":" + jsonNumber(t ? std::optional<double>(t->refC) : std::nullopt);
    out += ",\"corrected\":" + jsonNumber(r.correctedOhms);
    out += ",\"low\":" + jsonNumber(r.limits.lo);
    out += ",\"high\":" + jsonNumber(r.limits.hi);
    out += ",\"verdict\":" + jsonString(partVerdictText(r.verdict));
    // Settle time has 3 decimals here and in the CSV. The screen line shows 2.
    out += ",\"settle_s\":" + QByteArray::number(r.settleSeconds, 'f', 3);
    out += '}';
    return out;
}

QByteArray partTextLine(const PartRecord& r, bool withDevice) {
    QStringList f;
    if (withDevice) f << r.device;
    const QString verdict = partVerdictText(r.verdict);
    f << QString::number(r.sequence) << r.partId << QStringLiteral("%1 %2").arg(r.display, r.unit)
      << formatResistance(r.correctedOhms) << (verdict.isEmpty() ? QStringLiteral("-") : verdict)
      << QStringLiteral("%1 s").arg(r.settleSeconds, 0, 'f', 2);
    return f.join(u'\t').toUtf8();
}

capture::Reading captureReadingOf(const TPanelState& panel, qint64 ms) {
    capture::Reading r;
    r.ms = ms;
    r.text = panel.MainDisp.trimmed();
    r.unit = unitText(panel.Ohm, panel.UnitA);
    // A unit with no known factor falls back to 1.0.
    r.factor = unitFactor(r.unit).value_or(1.0);
    r.ohms = ohmsOf(panel.MainDisp, r.unit);
    r.hold = panel.Hold;
    return r;
}

} // namespace km
