// SPDX-License-Identifier: GPL-3.0-or-later
#include "historycommand.h"

#include "csvexport.h"
#include "readingvalue.h"
#include "safefile.h"
#include "spcsummary.h"
#include "statscommand.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <charconv>
#include <cmath>

namespace km {

namespace {

using history::HistoryRow;

// The shortest text that reads back as the same double.
QString number(std::optional<double> v) {
    if (!v) return {};
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *v);
    return ec == std::errc() ? QString::fromLatin1(buf, end - buf) : QString();
}

QString kindName(const HistoryRow& r) {
    return r.kind == HistoryRow::Kind::Record ? QStringLiteral("record") : QStringLiteral("reading");
}

// The columns, in the order text and CSV show them.
QStringList columns(const HistoryRow& r) {
    return {r.time,
            kindName(r),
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

const QStringList kHeader{
    QStringLiteral("time"),     QStringLiteral("kind"),      QStringLiteral("meter"),
    QStringLiteral("part"),     QStringLiteral("lot"),       QStringLiteral("operator"),
    QStringLiteral("display"),  QStringLiteral("unit"),      QStringLiteral("ohms"),
    QStringLiteral("raw_ohms"), QStringLiteral("limit_low"), QStringLiteral("limit_high"),
    QStringLiteral("verdict"),  QStringLiteral("run"),       QStringLiteral("id")};

QJsonValue jsonNumber(std::optional<double> v) {
    return v && std::isfinite(*v) ? QJsonValue(*v) : QJsonValue(QJsonValue::Null);
}

QByteArray jsonLine(const HistoryRow& r) {
    QJsonObject o;
    const QStringList c = columns(r);
    for (qsizetype i = 0; i < kHeader.size(); ++i)
        o[kHeader[i]] = c[i];
    o[QStringLiteral("ohms")] = jsonNumber(r.ohms);
    o[QStringLiteral("raw_ohms")] = jsonNumber(r.rawOhms);
    o[QStringLiteral("limit_low")] = jsonNumber(r.limitLow);
    o[QStringLiteral("limit_high")] = jsonNumber(r.limitHigh);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Tab-separated for the eye and for cut(1): a tab, CR or LF inside a value becomes a space.
QString textLine(const QStringList& fields) {
    QStringList clean;
    for (QString f : fields) {
        f.replace(u'\t', u' ').replace(u'\r', u' ').replace(u'\n', u' ');
        clean << f;
    }
    return clean.join(u'\t');
}

} // namespace

int RunHistory(const TCliOptions& o) {
    QTextStream out(stdout), err(stderr);
    return RunHistory(o, out, err);
}

int RunHistory(const TCliOptions& o, QTextStream& stdOut, QTextStream& err) {
    std::unique_ptr<SafeFile> file;
    std::unique_ptr<QTextStream> fileStream;
    QTextStream* out = &stdOut;
    if (!o.output.isEmpty()) {
        QString notFile;
        if (!checkRegularTarget(followLinks(o.output), &notFile)) {
            err << "km305: " << notFile << '\n';
            return 1;
        }
        file = std::make_unique<SafeFile>(o.output);
        if (!file->open(QIODevice::WriteOnly)) {
            err << "km305: " << file->errorString() << '\n';
            return 1;
        }
        fileStream = std::make_unique<QTextStream>(file.get());
        out = fileStream.get();
    }
    // The header once the store could be read, so a failure prints nothing on stdout.
    auto header = [&] {
        if (o.csv)
            *out << csvRecordText(kHeader) << '\n';
        else if (!o.jsonl)
            *out << textLine(kHeader) << '\n';
    };
    qint64 rows = 0;
    QString why;
    const bool read = history::readHistory(
        o.store, o.filter,
        [&](const HistoryRow& r) {
            if (rows++ == 0) header();
            if (o.jsonl)
                *out << jsonLine(r) << '\n';
            else
                *out << (o.csv ? csvRecordText(columns(r)) : textLine(columns(r))) << '\n';
            return out->status() == QTextStream::Ok;
        },
        &why);
    out->flush();
    if (!read) {
        err << "km305: " << why << '\n';
        return 1;
    }
    if (rows == 0) header();
    out->flush();
    if (file && !file->commit()) {
        err << "km305: " << file->errorString() << '\n';
        return 1;
    }
    if (out->status() != QTextStream::Ok) return 1;
    if (rows == 0) err << "km305: no rows match\n";
    err.flush();
    return 0;
}

int RunStoreStats(const history::StoreTarget& store, const history::HistoryFilter& filter,
                  const Limits& limits, bool json, QTextStream& out, QTextStream& err) {
    SpcSnapshot s;
    SpcAccumulator acc(limits);
    QString why;
    const bool read = history::readHistoryValues(
        store, filter,
        [&](const history::HistoryValue& r) {
            const Verdict comparator = r.comparator == "PASS"   ? Verdict::Pass
                                       : r.comparator == "FAIL" ? Verdict::Fail
                                                                : Verdict::None;
            acc.add(r.ohms, comparator);
            if (r.ohms) s.values.push_back(*r.ohms);
            if (!s.firstMsecs) s.firstMsecs = r.timeMs;
            s.lastMsecs = r.timeMs;
            return true;
        },
        &why);
    if (!read) {
        err << "km305: " << why << '\n';
        return 1;
    }
    s.figures = acc.figures();
    markSnapshot(s);
    const QString title = store.kind == history::StoreTarget::Kind::Sqlite ? store.path : store.url;
    if (json) {
        QJsonObject doc;
        doc[QStringLiteral("store")] = title;
        doc[QStringLiteral("all")] = figuresJson(s);
        out << QJsonDocument(doc).toJson(QJsonDocument::Indented);
    } else {
        printStatsBlock(out, title, s);
    }
    out.flush();
    return 0;
}

} // namespace km
