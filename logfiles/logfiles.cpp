// SPDX-License-Identifier: GPL-3.0-or-later
#include "logfiles.h"

#include "csvexport.h"
#include "csvimport.h"
#include "logio.h"
#include "readinglog.h"
#include "readingvalue.h"
#include "safefile.h"

#include <QFile>

#include <algorithm>

namespace km {

namespace {

// Rows from `from` on that hold a number in a unit nobody knows: said, since they get no value.
QString unknownUnitNote(const TReadingTable& t, qsizetype from) {
    qint64 count = 0;
    QStringList units;
    // Rows that have ohms or are overloads are skipped. Only rows whose unit readingValue reports
    // as unknown are counted. For example, three rows in "mV" give "3 readings in a unit … (mV):
    // they have no value".
    for (qsizetype row = std::max<qsizetype>(from, 0); row < t.recordCount(); ++row) {
        if (t.ohms(row) || t.overload(row)) continue;
        const QString unit = t.text(row, TReadingTable::aMUnit).trimmed();
        if (readingValue(t.text(row, TReadingTable::aMValue), unit).status != ReadingStatus::UnknownUnit)
            continue;
        ++count;
        // At most five distinct units are named, but count covers every such row.
        if (units.size() < 5 && !units.contains(unit)) units << unit;
    }
    if (count == 0) return {};
    return QStringLiteral("%1 %2 in a unit that is not a resistance this program knows (%3): %4 no value")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("reading") : QStringLiteral("readings"))
        .arg(units.join(QStringLiteral(", ")))
        .arg(count == 1 ? QStringLiteral("it has") : QStringLiteral("they have"));
}

// Reasons may quote the file's bytes; a terminal gets no control characters from them.
QString printable(QString text) {
    for (QChar& c : text)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0)) c = u'?';
    return text;
}

} // namespace

QString lowerExtension(const QString& fileName) {
    // Both separators are looked for. When there is no dot, both values are -1 and dot <= slash
    // gives an empty result. A dot in a directory name ("v1.2/run") also lies before the last
    // separator, so it gives an empty result too.
    const auto slash = std::max(fileName.lastIndexOf(u'/'), fileName.lastIndexOf(u'\\'));
    const auto dot = fileName.lastIndexOf(u'.');
    if (dot <= slash) return {};
    return fileName.mid(dot).toLower();
}

SaveTarget resolveSaveTarget(const QString& fileName) {
    const QString ext = lowerExtension(fileName);
    if (ext == u".xml") return {fileName, LogFormat::Xml};
    if (ext == u".xlsx") return {fileName, LogFormat::Xlsx};
    if (ext == u".xls" || ext == u".txt") return {fileName, LogFormat::Text};
    // Any other name is saved as text with ".xls" added: "run1.csv" becomes "run1.csv.xls".
    return {fileName + QStringLiteral(".xls"), LogFormat::Text};
}

FileResult DBToFiles(const TReadingTable& dbsource, const QString& targetFile, const QStringList& titles,
                     const FileProgress& progress) {
    const SaveTarget target = resolveSaveTarget(targetFile);
    if (target.format == LogFormat::Xlsx) return saveXlsx(dbsource, target.fileName, progress);
    return target.format == LogFormat::Xml ? saveXmlPacket(dbsource, target.fileName, progress)
                                           : saveTextLog(dbsource, target.fileName, titles, progress);
}

FileResult AnyToCds(const QString& fileName, TReadingTable& cds, bool clearCds,
                    const FileProgress& progress) {
    QFile f(fileName);
    QString error;
    // Clearing even on failure keeps clearCds meaning "the table holds only this file's rows, or
    // none".
    if (!openRegular(f, QIODevice::ReadOnly, &error)) {
        if (clearCds) cds.clear();
        return logio::failure(fileName, error);
    }
    logio::ReadProgress reading(progress, f.size());
    // The index of the first row this load adds, so the unit note counts only new rows.
    const qsizetype before = clearCds ? 0 : cds.recordCount();
    const QString ext = lowerExtension(fileName);
    // A workbook is a zip: read as text it would fill the table with its bytes.
    if (ext == u".xlsx") {
        if (clearCds) cds.clear();
        return logio::failure(fileName, QStringLiteral(".xlsx is written for spreadsheets, not read back; "
                                                       "open the log saved as .xls, .txt, .xml or .csv"));
    }
    // Text and CSV take rows as they read them.
    const auto loadRows = [&](TReadingTable& into) {
        return ext == u".csv" ? loadCsvLog(f, into, reading, localeTimeSeparator())
                              : loadTextLog(f, into, reading);
    };
    FileResult r;
    if (ext == u".xml") {
        // The XML packet is handed cds and clearCds and does its own clearing and storing, with or
        // without a callback.
        r = loadXmlPacket(f, cds, clearCds, reading);
    } else if (!progress) {
        // Nothing can stop this load: the rows go straight in.
        if (clearCds) cds.clear();
        r = loadRows(cds);
    } else {
        // Rows go to a table of their own first, so a stopped load leaves cds untouched (and
        // rows the window logs meanwhile stay in their order).
        TReadingTable read;
        r = loadRows(read);
        // Unless cancelled, the rows read go into cds even when r failed partway, so rows before
        // the failure stay, as Open promises.
        if (!r.cancelled) {
            if (clearCds) cds.clear();
            reading.storing(0);
            cds.takeRows(read);
        }
    }
    // The unit note is added only after a whole, uncancelled load. It looks only at rows from
    // `before` on.
    if (r.ok && !r.cancelled)
        if (const QString note = unknownUnitNote(cds, before); !note.isEmpty()) r.notes << note;
    r.fileName = fileName;
    // The reason and every note are cleaned the same way, since either may quote the file's bytes.
    r.reason = printable(r.reason);
    for (QString& note : r.notes)
        note = printable(note);
    return r;
}

FileResult convertFile(const QString& in, const QString& out, const Limits& limits) {
    TReadingTable table;
    table.setLimits(limits);
    // Limits are set before the load, so the rows are judged as they go in. No callback is passed,
    // so the rows go straight into the table.
    FileResult loaded = AnyToCds(in, table);
    if (!loaded.ok) {
        loaded.reason = QStringLiteral("%1 %2").arg(QLatin1String(kLoadFailedText), loaded.reason);
        return loaded;
    }
    FileResult saved;
    if (lowerExtension(out) == u".csv") {
        saved.fileName = out;
        // The CSV export runs with default options. The row count is set only when the write
        // succeeded.
        saved.ok = exportTableCsv(table, out, {}, &saved.reason);
        if (saved.ok) saved.rows = table.recordCount();
    } else {
        saved = DBToFiles(table, out);
    }
    // When a save fails without a reason, the window's failure message supplies one, so the result
    // always has a line to show.
    if (!saved.ok && saved.reason.isEmpty()) saved.reason = saveMessage(saved);
    saved.notes = loaded.notes + saved.notes;
    return saved;
}

QString saveMessage(const FileResult& result) {
    if (result.ok)
        return QStringLiteral("Save table to specified file: ") + result.fileName + QStringLiteral(" Scuss!");
    return QStringLiteral("Could not save table to specified file: ") + result.fileName;
}

} // namespace km
