// SPDX-License-Identifier: GPL-3.0-or-later
#include "partfile.h"

#include "partrecord.h"

#include <QDateTime>
#include <QFile>

namespace km {

namespace {

// RFC 4180 records of a whole file: quoted fields may hold commas, quotes and line ends.
QList<QStringList> csvRecords(const QString& text) {
    // Inside quotes, a doubled quote stands for one quote. A quote anywhere in unquoted text
    // starts quoting. CRLF counts as one line end, and a lone CR or LF also ends a record. For
    // example, a,"b,""c""" followed by a newline gives the fields a and b,"c".
    QList<QStringList> records;
    QStringList fields;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == u'"' && i + 1 < text.size() && text[i + 1] == u'"') {
                field += c;
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            fields << field;
            field.clear();
        } else if (c == u'\n' || c == u'\r') {
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            fields << field;
            records << fields;
            fields.clear();
            field.clear();
        } else {
            field += c;
        }
    }
    // A last record without its line end was cut short by a crash: left out.
    return records;
}

} // namespace

// The first bytes must equal the header line exactly. A file shorter than the header, or one that
// cannot be opened, gives false.
bool isPartFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray head = partCsvHeaderLine();
    return f.read(head.size()) == head;
}

FileResult loadPartFile(const QString& path, TReadingTable& table) {
    FileResult r;
    r.fileName = path;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        r.reason = QStringLiteral("cannot be read: %1").arg(f.errorString());
        return r;
    }
    const QByteArray bytes = f.readAll();
    const QList<QStringList> records = csvRecords(QString::fromUtf8(bytes));
    // The header must equal partCsvHeader() field by field. The columns are then found by their
    // names, not by position.
    if (records.isEmpty() || records[0] != partCsvHeader()) {
        r.reason = QStringLiteral("not a part file");
        return r;
    }
    if (!bytes.endsWith('\n')) r.notes << QStringLiteral("a last record cut short was left out");
    const QStringList& header = records[0];
    const qsizetype seq = header.indexOf(QStringLiteral("Sequence")),
                    time = header.indexOf(QStringLiteral("Time")),
                    corrected = header.indexOf(QStringLiteral("Corrected (Ohm)")),
                    verdict = header.indexOf(QStringLiteral("Verdict"));
    for (qsizetype i = 1; i < records.size(); ++i) {
        const QStringList& rec = records[i];
        // i counts records, with the header as 0. A record with the wrong field count is noted and
        // skipped, and the rest are still loaded.
        if (rec.size() != header.size()) {
            r.notes << QStringLiteral("record %1 has %2 fields, not %3: left out")
                           .arg(i)
                           .arg(rec.size())
                           .arg(header.size());
            continue;
        }
        table.append();
        // A sequence that is not a number gives 0 from toInt.
        table.setNumber(rec[seq].toInt());
        // The ISO time with milliseconds is shown in local time, to the second.
        const QDateTime when = QDateTime::fromString(rec[time], Qt::ISODateWithMs).toLocalTime();
        table.setText(TReadingTable::aTime, when.toString(u"yyyy-MM-dd hh:mm:ss"));
        const bool unstable = rec[verdict] == partVerdictText(PartRecord::Verdict::Unstable);
        bool ok = false;
        const double value = rec[corrected].toDouble(&ok);
        // The table reads plain decimals, never an exponent.
        QString text = QString::number(value, 'f', 10);
        while (text.endsWith(u'0') && !text.endsWith(QLatin1String(".0")))
            text.chop(1);
        // A record marked Unstable, or one whose corrected value does not parse, is shown as
        // "unstable".
        table.setText(TReadingTable::aMValue, unstable || !ok ? QStringLiteral("unstable") : text);
        table.setText(TReadingTable::aMUnit, QStringLiteral("Ohm"));
        table.setText(TReadingTable::aSValue, QString());
        table.post();
        ++r.rows;
    }
    // The result is ok even when records were left out; those are listed in notes.
    r.ok = true;
    return r;
}

} // namespace km
