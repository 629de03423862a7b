// SPDX-License-Identifier: GPL-3.0-or-later
#include "statscommand.h"

#include "logfiles.h"
#include "partfile.h"
#include "spcsummary.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <algorithm>
#include <optional>

namespace km {

namespace {

// The time span row appears only when both the first and the last times are known, shown in local
// time; figure rows use the unit that engineeringUnitFor picks, with labels padded to 24 columns.
void printBlock(QTextStream& out, const QString& title, const SpcSnapshot& s) {
    out << title << '\n';
    if (s.firstMsecs && s.lastMsecs)
        out << "  " << QStringLiteral("Time span").leftJustified(24) << ' '
            << QDateTime::fromMSecsSinceEpoch(*s.firstMsecs).toString(u"yyyy-MM-dd hh:mm:ss") << " .. "
            << QDateTime::fromMSecsSinceEpoch(*s.lastMsecs).toString(u"yyyy-MM-dd hh:mm:ss") << '\n';
    for (const auto& [label, text] : figureRows(s, engineeringUnitFor(s.figures)))
        out << "  " << label.leftJustified(24) << ' ' << text << '\n';
}

} // namespace

void printStatsBlock(QTextStream& out, const QString& title, const SpcSnapshot& s) {
    printBlock(out, title, s);
}

// Each file is read into its own table with the same limits and summarised, and its rows are then
// added to all, so the combined figures cover the readable files in the order given.
int RunStats(const QStringList& files, const Limits& limits, bool json, QTextStream& out, QTextStream& err) {
    if (files.isEmpty()) {
        err << "stats needs one or more log files\n";
        return 2;
    }
    int status = 0;
    TReadingTable all;
    all.setLimits(limits);
    QJsonArray perFile;
    bool first = true;
    std::optional<qint64> earliest, latest; // over every file, whatever order they are given in
    for (const QString& file : files) {
        TReadingTable table;
        table.setLimits(limits);
        // A part file (inspect --output): one reading per part.
        const FileResult r = isPartFile(file) ? loadPartFile(file, table) : AnyToCds(file, table);
        for (const QString& note : r.notes)
            err << file << ": " << note << '\n';
        // An unreadable file sets status 1 but does not stop the rest; in JSON it is listed with
        // its error, which may be empty.
        if (!r.ok) {
            err << file << ": " << (r.reason.isEmpty() ? QStringLiteral("cannot be read") : r.reason) << '\n';
            status = 1;
            if (json) {
                QJsonObject failed;
                failed[u"file"] = file;
                failed[u"error"] = r.reason;
                perFile.append(failed);
            }
            continue;
        }
        const SpcSnapshot s = spcSnapshot(table);
        // value_or seeds the first comparison with the file's own time, so no sentinel is needed;
        // a file without times leaves the span unchanged.
        if (s.firstMsecs) earliest = std::min(earliest.value_or(*s.firstMsecs), *s.firstMsecs);
        if (s.lastMsecs) latest = std::max(latest.value_or(*s.lastMsecs), *s.lastMsecs);
        if (json) {
            QJsonObject o = figuresJson(s);
            o[u"file"] = file;
            perFile.append(o);
        } else {
            if (!first) out << '\n';
            printBlock(out, file, s);
        }
        first = false;
        all.takeRows(table);
    }
    SpcSnapshot together = spcSnapshot(all);
    // The combined span is replaced by the one gathered per file, so it runs from the earliest to
    // the latest reading whatever the file order.
    together.firstMsecs = earliest;
    together.lastMsecs = latest;
    if (json) {
        QJsonObject doc;
        doc[u"files"] = perFile;
        doc[u"all"] = figuresJson(together);
        out << QJsonDocument(doc).toJson(QJsonDocument::Indented);
    } else if (files.size() > 1) {
        out << '\n';
        printBlock(out, QStringLiteral("All files"), together);
    }
    out.flush();
    return status;
}

} // namespace km
