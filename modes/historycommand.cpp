// SPDX-License-Identifier: GPL-3.0-or-later
#include "historycommand.h"

#include "historyexport.h"
#include "readingvalue.h"
#include "safefile.h"
#include "spcsummary.h"
#include "statscommand.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace km {

int RunHistory(const TCliOptions& o) {
    // Wraps the process's stdout and stderr so that the stream overload does the work.
    QTextStream out(stdout), err(stderr);
    return RunHistory(o, out, err);
}

int RunHistory(const TCliOptions& o, QTextStream& stdOut, QTextStream& err) {
    std::unique_ptr<SafeFile> file;
    std::unique_ptr<QTextStream> fileStream;
    QTextStream* out = &stdOut;
    // With --output, rows go to a SafeFile instead of stdout. A target that is not a regular file,
    // or one that cannot be opened, fails with status 1 before the store is read.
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
    const HistoryFormat format = o.jsonl ? HistoryFormat::JsonLines
                                 : o.csv ? HistoryFormat::Csv
                                         : HistoryFormat::Text;
    // JSON lines carry no header line.
    auto header = [&] {
        if (format != HistoryFormat::JsonLines) *out << historyHeaderLine(format) << '\n';
    };
    qint64 rows = 0;
    QString why;
    const bool read = history::readHistory(
        o.store, o.filter,
        [&](const history::HistoryRow& r) {
            // The header goes out just before the first row, so a read that fails before any row
            // prints nothing.
            if (rows++ == 0) header();
            *out << historyLine(r, format) << '\n';
            // Tells the reader whether the output stream is still writing without error.
            return out->status() == QTextStream::Ok;
        },
        &why);
    // Rows already written are flushed even when the read then fails.
    out->flush();
    if (!read) {
        err << "km305: " << why << '\n';
        return 1;
    }
    // An empty result still gets its header, once the read is known to have succeeded.
    if (rows == 0) header();
    out->flush();
    // The file is committed only after a successful read and a final flush. Any earlier return
    // leaves it uncommitted.
    if (file && !file->commit()) {
        err << "km305: " << file->errorString() << '\n';
        return 1;
    }
    if (out->status() != QTextStream::Ok) return 1;
    // When no row matches, this is told on stderr but the status is still 0.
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
            // Any comparator text other than PASS or FAIL counts as no verdict.
            const Verdict comparator = r.comparator == "PASS"   ? Verdict::Pass
                                       : r.comparator == "FAIL" ? Verdict::Fail
                                                                : Verdict::None;
            acc.add(r.ohms, comparator);
            // A row without a value still reaches the accumulator with its verdict, but adds
            // nothing to the snapshot's values.
            if (r.ohms) s.values.push_back(*r.ohms);
            // The first row's time is kept as firstMsecs, while each row's time overwrites
            // lastMsecs.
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
    // An SQLite store is titled by its path and any other store by its URL.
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
