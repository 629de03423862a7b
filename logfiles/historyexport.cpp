// SPDX-License-Identifier: GPL-3.0-or-later
#include "historyexport.h"

#include "csvexport.h"
#include "logio.h"
#include "safefile.h"
#include "xlsxexport.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <charconv>
#include <cmath>

namespace km {

namespace {

using history::HistoryRow;

// The progress callback is asked on rows whose index is a multiple of this: rows 0, 4096, 8192 and
// so on. The first call therefore comes right after the header and the first row are written.
constexpr qsizetype kProgressEvery = 4096;

// The shortest text that reads back as the same double.
QString number(std::optional<double> v) {
    if (!v) return {};
    char buf[32];
    // With no format argument, std::to_chars writes the shortest text that reads back as the same
    // double; 32 bytes hold any such text. If it fails, the field is left empty, just as for a
    // missing value.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v);
    return ec == std::errc() ? QString::fromLatin1(buf, end - buf) : QString();
}

QJsonValue jsonNumber(std::optional<double> v) {
    // JSON has no NaN or infinity, so those values and missing ones become null instead of a
    // number.
    return v && std::isfinite(*v) ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

QString jsonLine(const HistoryRow& r) {
    QJsonObject o;
    const QStringList& header = historyHeader();
    // header and c come from the same fifteen names and fields, so index i pairs each name with
    // its value as text.
    const QStringList c = historyColumns(r);
    for (qsizetype i = 0; i < header.size(); ++i)
        o[header[i]] = c[i];
    // The four numeric keys overwrite the text the loop stored under them, so JSON readers get
    // numbers (or null) while text and CSV keep historyColumns' strings.
    o[QStringLiteral("ohms")] = jsonNumber(r.ohms);
    o[QStringLiteral("raw_ohms")] = jsonNumber(r.rawOhms);
    o[QStringLiteral("limit_low")] = jsonNumber(r.limitLow);
    o[QStringLiteral("limit_high")] = jsonNumber(r.limitHigh);
    // Compact output is a single line with no line end, so saveHistory's '\n' ends each record.
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Tab-separated for the eye and for cut(1): a tab, CR or LF inside a value becomes a space.
QString textLine(const QStringList& fields) {
    QStringList clean;
    for (QString f : fields) {
        // Replacing tabs and line ends keeps one row per line and one column per tab, so cut(1)
        // still finds every field.
        f.replace(u'\t', u' ').replace(u'\r', u' ').replace(u'\n', u' ');
        clean << f;
    }
    return clean.join(u'\t');
}

} // namespace

const QStringList& historyHeader() {
    static const QStringList header{
        QStringLiteral("time"),     QStringLiteral("kind"),      QStringLiteral("meter"),
        QStringLiteral("part"),     QStringLiteral("lot"),       QStringLiteral("operator"),
        QStringLiteral("display"),  QStringLiteral("unit"),      QStringLiteral("ohms"),
        QStringLiteral("raw_ohms"), QStringLiteral("limit_low"), QStringLiteral("limit_high"),
        QStringLiteral("verdict"),  QStringLiteral("run"),       QStringLiteral("id")};
    return header;
}

QStringList historyColumns(const HistoryRow& r) {
    return {r.time,
            r.kind == HistoryRow::Kind::Record ? QStringLiteral("record") : QStringLiteral("reading"),
            r.meterSerial,
            r.partId,
            r.lot,
            r.operatorName,
            r.display,
            r.unit,
            number(r.ohms),
            number(r.rawOhms),
            number(r.limitLow),
            number(r.limitHigh),
            r.verdict,
            r.runId,
            r.id};
}

QString historyHeaderLine(HistoryFormat format) {
    switch (format) {
    case HistoryFormat::Csv:
        return csvRecordText(historyHeader());
    case HistoryFormat::Text:
        return textLine(historyHeader());
    // JSON lines have no header line; a workbook is never written through this path.
    default:
        return {};
    }
}

QString historyLine(const HistoryRow& row, HistoryFormat format) {
    switch (format) {
    case HistoryFormat::Csv:
        return csvRecordText(historyColumns(row));
    case HistoryFormat::JsonLines:
        return jsonLine(row);
    // Text, and any other format that reaches here, is written as tab-separated text.
    default:
        return textLine(historyColumns(row));
    }
}

HistoryFormat historyFormatForFile(const QString& fileName) {
    // suffix() is the part after the last dot, lower-cased here, so "Run.CSV" picks CSV and
    // "run.tar.gz" picks text.
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == u"csv") return HistoryFormat::Csv;
    if (suffix == u"jsonl" || suffix == u"json") return HistoryFormat::JsonLines;
    if (suffix == u"xlsx") return HistoryFormat::Xlsx;
    return HistoryFormat::Text;
}

FileResult saveHistory(std::span<const HistoryRow> rows, HistoryFormat format, const QString& fileName,
                       const FileProgress& progress) {
    QString why;
    // The target is checked before the format is chosen, so the workbook path gets the same check
    // as the text formats.
    if (!checkRegularTarget(followLinks(fileName), &why)) return logio::failure(fileName, why);
    if (format == HistoryFormat::Xlsx) return saveHistoryXlsx(rows, fileName, progress);
    SafeFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) return logio::failure(fileName, file.errorString());
    QTextStream out(&file);
    // Header and rows each end in LF: QTextStream writes '\n' as it is, with no CRLF.
    if (format != HistoryFormat::JsonLines) out << historyHeaderLine(format) << '\n';
    const auto total = qint64(rows.size());
    for (qint64 i = 0; i < total; ++i) {
        out << historyLine(rows[std::size_t(i)], format) << '\n';
        if (progress && i % kProgressEvery == 0 && !progress(i, total)) {
            // Cancelling the SafeFile leaves any old file at fileName as it was.
            file.cancel();
            FileResult stopped = logio::failure(fileName, QStringLiteral("cancelled"));
            stopped.cancelled = true;
            return stopped;
        }
    }
    out.flush();
    // The stream's status is checked after flush, so a write error still buffered in QTextStream
    // fails the save before commit replaces the old file.
    if (out.status() != QTextStream::Ok || !file.commit())
        return logio::failure(fileName, file.errorString());
    // A final done == total call; its answer is ignored because the file is already in place.
    if (progress) progress(total, total);
    return logio::saved(fileName, total);
}

} // namespace km
