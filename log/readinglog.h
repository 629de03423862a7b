// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Forming the rows of the reading log from the panel state: numbering, time,
// unit text and the "Repeat" rule. No widgets: the main window passes the panel
// values and the check box state.

#include "readingtable.h"

#include <QDateTime>
#include <QString>

namespace km {

struct TOldValue {
    QString MValue;
    QString MUnit;
    QString SValue;
};

// The unit column's text; unitA is the panel's unit prefix 0 none, 1 milli, 2 kilo.
QString unitText(bool ohm, int unitA);

// The separator the user's locale puts between hours and minutes (':' in most).
QChar localeTimeSeparator();

// "yyyy-mm-dd hh:mm:ss" with the given time separator.
QString timeText(const QDateTime& when, QChar timeSeparator = localeTimeSeparator());

class TReadingLog {
public:
    explicit TReadingLog(TReadingTable& table) : m_table(table) {}

    // One decoded reading. Returns true when a row was stored, false when the
    // "Repeat" rule skipped it. comparator: the meter's PASS/FAIL in the frame logged
    // (verdictFromPanel), kept with the row.
    bool AppendReading(const QString& mainDisp, const QString& subDisp, bool ohm, int unitA, bool repeat,
                       const QDateTime& now = QDateTime::currentDateTime(),
                       Verdict comparator = Verdict::None);

    // Empties the table, the rows' numbers going on from where they were (a run without a window
    // keeps a window of recent rows; the file or the database holds the rest).
    void forgetRows();

    const TOldValue& oldValue() const { return m_oldValue; }
    void setTimeSeparator(QChar sep) { m_timeSeparator = sep; }

private:
    TReadingTable& m_table;
    TOldValue m_oldValue;
    qint64 m_forgotten = 0; // rows numbered before the table's first
    QChar m_timeSeparator = localeTimeSeparator();
};

} // namespace km
