// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One inspected part's record, as the inspect run writes it: a CSV line (its file), a JSON
// object (--format jsonl, --publish) and a line for the screen, all with the same fields.

#include "capturerule.h"
#include "correction.h"
#include "panelstate.h"
#include "readinglimits.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

namespace km {

struct PartRecord {
    enum class Verdict { None, Pass, Fail, Unstable };

    qint64 sequence = 0;
    QString partId, lot, operatorName, serial, device;
    QDateTime time;
    double rawOhms = 0;    // as captured: the settled mean, or an unstable part's last reading
    QString display;       // the raw value as the display shows it
    QString unit;          // its unit text
    double offsetOhms = 0; // --offset, subtracted before the correction and the verdict
    std::optional<capture::TemperatureCorrection> temperature;
    double correctedOhms = 0; // judged
    Limits limits;
    Verdict verdict = Verdict::None;
    double settleSeconds = 0;
};

// The record's verdict: unstable as such; else the limits on the corrected value, or without
// limits the meter's comparator (its marks in the last frame taken).
PartRecord::Verdict partVerdict(capture::Capture::Kind kind, double correctedOhms, const Limits& limits,
                                km::Verdict comparator);
// "PASS", "FAIL", "unstable" or "" (no limits, no comparator).
QString partVerdictText(PartRecord::Verdict v);
// Offset, then temperature: the value judged.
double correctedValue(double rawOhms, double offsetOhms,
                      const std::optional<capture::TemperatureCorrection>& temperature);

QStringList partCsvHeader();
// The header and a record as CSV lines (RFC 4180, CRLF, UTF-8).
QByteArray partCsvHeaderLine();
QByteArray partCsvLine(const PartRecord& r);
// One JSON object, no line end.
QByteArray partJson(const PartRecord& r);
// The screen's line: sequence, ID, value as shown, corrected value, verdict, settle time
// (tab-separated; the device first when several meters run).
QByteArray partTextLine(const PartRecord& r, bool withDevice);

// What the capture rule is fed from a decoded frame: the panel's main display, unit and HOLD, at ms.
capture::Reading captureReadingOf(const TPanelState& panel, qint64 ms);

} // namespace km
