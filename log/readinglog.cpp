// SPDX-License-Identifier: GPL-3.0-or-later
#include "readinglog.h"

#include <QLocale>

namespace km {

// A non-ohm reading gets an empty unit text, and any unitA other than 1 or 2 falls back to plain
// "Ohm".
QString unitText(bool ohm, int unitA) {
    if (!ohm) return {};
    switch (unitA) {
    case 1:
        return QStringLiteral("mOhm");
    case 2:
        return QStringLiteral("KOhm");
    default:
        return QStringLiteral("Ohm");
    }
}

QChar localeTimeSeparator() {
    // The character that follows the hour field in the locale's short time format.
    const QString fmt = QLocale::system().timeFormat(QLocale::ShortFormat);
    // Finds the first hour letter; the loop below then skips the whole run of hour letters and
    // takes the next character. For example, "HH:mm" gives ':' and "H.mm" gives '.'. A letter,
    // digit, space or quote there, or no hour field at all, gives ':'.
    qsizetype h = 0;
    while (h < fmt.size() && fmt[h] != u'h' && fmt[h] != u'H')
        ++h;
    for (auto i = h; i < fmt.size(); ++i) {
        const QChar c = fmt[i];
        if (c == u'h' || c == u'H') continue;
        return c.isLetterOrNumber() || c.isSpace() || c == u'\'' ? QChar(u':') : c;
    }
    return u':';
}

QString timeText(const QDateTime& when, QChar sep) {
    const QDate d = when.date();
    const QTime t = when.time();
    QString s;
    s.reserve(19);
    // Each field is zero-padded to its width here rather than by a locale format. For example,
    // year 987 becomes "0987" and month 3 becomes "03".
    auto put = [&s](int v, int width) { s += QString::number(v).rightJustified(width, u'0'); };
    put(d.year(), 4);
    s += u'-';
    put(d.month(), 2);
    s += u'-';
    put(d.day(), 2);
    s += u' ';
    put(t.hour(), 2);
    s += sep;
    put(t.minute(), 2);
    s += sep;
    put(t.second(), 2);
    return s;
}

void TReadingLog::forgetRows() {
    // The cleared rows are added to m_forgotten before the clear, so numbering carries on: after
    // 12 rows, forgetRows and then AppendReading numbers the new row 13.
    m_forgotten += m_table.recordCount();
    m_table.clear();
}

bool TReadingLog::AppendReading(const QString& mainDisp, const QString& subDisp, bool ohm, int unitA,
                                bool repeat, const QDateTime& now, Verdict comparator) {
    m_table.append();
    // The open row is not yet counted by recordCount, hence the +1.
    m_table.setNumber(qint32(m_forgotten + m_table.recordCount() + 1));
    m_table.setText(TReadingTable::aTime, timeText(now, m_timeSeparator));
    m_table.setText(TReadingTable::aMValue, mainDisp);
    m_table.setText(TReadingTable::aMUnit, unitText(ohm, unitA));
    m_table.setText(TReadingTable::aSValue, subDisp);
    m_table.setComparator(comparator);
    // The unit is read back from the open row, so the comparison uses the text as stored (encoded
    // and cut to 20), which is also what m_oldValue keeps.
    const QString unit = m_table.pendingText(TReadingTable::aMUnit);
    // Without repeat, a reading equal to the last stored one in main value, unit and sub value is
    // cancelled, so it uses no number.
    if (!repeat && m_oldValue.MValue == mainDisp && m_oldValue.MUnit == unit &&
        m_oldValue.SValue == subDisp) {
        m_table.cancel();
        return false;
    }
    m_table.post();
    // Only stored rows update m_oldValue, so a run of skipped duplicates is always compared with
    // the last stored row.
    m_oldValue = {mainDisp, unit, subDisp};
    return true;
}

} // namespace km
