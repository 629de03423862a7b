// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// One reading as one line of JSON, for scripts reading stdout line by line and
// for message brokers. Keys, always in this order:
//   device   the bridge's path ("" when unknown)
//   serial   the bridge's serial number ("" when it has none)
//   time     ISO 8601 local time with milliseconds and UTC offset,
//            "2026-03-05T14:07:09.250+01:00"
//   main     the main display's text as shown
//   sub      the sub display's text as shown
//   value    the main display in ohms, or null when it holds no number with a
//            known unit ("OL", dashes, blank, the ohm sign off)
//   unit     "Ohm", "mOhm", "KOhm" or "" (the ohm sign off)
//   verdict     the row's verdict, "PASS", "FAIL" or "none": with limits set (log --limits,
//               --nominal, serve's CALC:LIM) the limits' (an overload fails an upper limit, a
//               row without a value is "none", never "PASS") and any comparator FAIL; without
//               limits the comparator's
//   comparator  the meter's own comparator marks in the logged frame, "PASS", "FAIL" or "none"
// The object is compact, has no line break and ends without a newline.

#include "verdict.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace km {

// From the comparator's two segments. Both lit (the power-on segment test) is
// no verdict.
Verdict verdictOf(bool pass, bool fail);

struct JsonReading {
    QString device;
    QString serial;
    QDateTime time;
    QString main;
    QString sub;
    QString unit; // the unit column's text (see unitText in readinglog.h)
    Verdict verdict = Verdict::None;
    Verdict comparator = Verdict::None;
};

// "2026-03-05T14:07:09.250+01:00"; the offset is the one in force at that time.
QString isoTimeWithOffset(const QDateTime& when);

// JSON string literal with its quotes; control characters escaped.
QByteArray jsonString(QStringView text);

QByteArray readingJson(const JsonReading& reading);

} // namespace km
