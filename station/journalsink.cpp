// SPDX-License-Identifier: GPL-3.0-or-later
#include "journalsink.h"

#include "logfiles.h"
#include "rowjournal.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

namespace km {

// Each {name} made of letters and underscores must be serial or device. Braces around anything
// else, such as {x1}, do not match the expression and stay as literal text. A pattern with no
// placeholder is accepted for one meter; with several meters, at least one placeholder is
// required.
bool CheckOutputPattern(const QString& pattern, bool severalMeters, QString* why) {
    static const QRegularExpression placeholder(QStringLiteral("\\{([A-Za-z_]*)\\}"));
    bool perMeter = false;
    for (auto it = placeholder.globalMatch(pattern); it.hasNext();) {
        const QString name = it.next().captured(1);
        if (name != QLatin1String("serial") && name != QLatin1String("device")) {
            *why = QStringLiteral("{%1} is not a name part; {serial} and {device} are").arg(name);
            return false;
        }
        perMeter = true;
    }
    if (severalMeters && !perMeter) {
        *why = QStringLiteral("several meters need {serial} or {device} in the name, one file each");
        return false;
    }
    return true;
}

QString ExpandOutputPattern(const QString& pattern, const QString& devicePath, const QString& serial) {
    // Every character other than an ASCII letter, digit, '-', '_' or '.' becomes '_'. A result
    // that is empty or starts with '.' gets a leading '_'. For example, "A/B 1" gives "A_B_1", ""
    // gives "_" and ".." gives "_..".
    auto safe = [](const QString& text) {
        QString out;
        for (QChar c : text) {
            const bool plain =
                c.unicode() < 0x80 && (c.isLetterOrNumber() || c == u'-' || c == u'_' || c == u'.');
            out += plain ? c : QChar(u'_');
        }
        if (out.isEmpty() || out.startsWith(u'.')) out.prepend(u'_');
        return out;
    };
    // Only the last part of the device path is used. An empty serial falls back to that device
    // name.
    const QString device = safe(devicePath.section(u'/', -1));
    QString out = pattern;
    out.replace(QLatin1String("{device}"), device);
    out.replace(QLatin1String("{serial}"), serial.isEmpty() ? device : safe(serial));
    return out;
}

bool ParseRotation(const QString& text, Rotation* out, QString* why) {
    *out = {};
    if (text == QLatin1String("daily")) {
        out->daily = true;
        return true;
    }
    static const QRegularExpression size(QStringLiteral("^([0-9]{1,15})([KMG]?)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = size.match(text);
    // The K, M and G suffixes are case-insensitive and give shifts of 10, 20 and 30. A text that
    // does not match gives n = 0, which is then refused.
    const int shift = !m.hasMatch()                                                         ? 0
                      : m.captured(2).compare(QLatin1String("K"), Qt::CaseInsensitive) == 0 ? 10
                      : m.captured(2).compare(QLatin1String("M"), Qt::CaseInsensitive) == 0 ? 20
                      : m.captured(2).compare(QLatin1String("G"), Qt::CaseInsensitive) == 0 ? 30
                                                                                            : 0;
    const qint64 n = m.hasMatch() ? m.captured(1).toLongLong() : 0;
    // n must lie between 1 and 2^(50 − shift), so the size never passes 2^50 bytes. For example,
    // "10M" gives 10 << 20 = 10485760. "0" is refused, and so is "2000000G", since 2000000 > 2^20.
    if (n < 1 || n > (qint64(1) << (50 - shift))) {
        *why = QStringLiteral("daily, or a size such as 500K, 10M or 1G, not %1").arg(text);
        return false;
    }
    out->bytes = n << shift;
    return true;
}

// The stem is the file name without its last suffix, so run.csv gives run. The first try carries
// no number; after that -2, -3 and so on follow until no file, journal or symlink has the name. A
// name with no '/' stays bare, without a folder in front.
QString RotatedName(const QString& file, const QDate& date) {
    const QFileInfo info(file);
    const QString suffix = info.suffix();
    QString stem = info.fileName();
    if (!suffix.isEmpty()) stem.chop(suffix.size() + 1);
    const QString day = date.toString(u"yyyy-MM-dd");
    const bool bare = !file.contains(u'/');
    for (int n = 1;; ++n) {
        const QString name = QStringLiteral("%1-%2%3%4")
                                 .arg(stem, day, n == 1 ? QString() : QStringLiteral("-%1").arg(n),
                                      suffix.isEmpty() ? QString() : u'.' + suffix);
        const QString path = bare ? name : QDir(info.path()).filePath(name);
        // As Save names it (a name without one of its extensions gets .xls), with any journal beside.
        const QString saved =
            lowerExtension(path) == QLatin1String(".csv") ? path : resolveSaveTarget(path).fileName;
        bool taken = false;
        for (const QString& f :
             {saved, saved + QStringLiteral(".journal.txt"), saved + QStringLiteral(".journal.csv")})
            taken = taken || QFileInfo::exists(f) || QFileInfo(f).isSymLink();
        if (!taken) return path;
    }
}

// For each meter, the name is expanded and checked for clashes (2 on a clash). Its base, date and
// CSV options are kept for later rotations. The first name, dated when rotating, is judged by the
// journal under the existing-output policy. The device column is added only with several meters,
// and the verdict column only when the station has limits.
int JournalSink::prepare(Station& station, QString* why) {
    m_station = &station;
    QHash<QString, QString> taken; // file -> meter
    QStringList told;              // notes of a folder several files share, once
    for (const auto& meter : station.meters()) {
        const THIDDeviceInfo& device = meter->device();
        QString output = ExpandOutputPattern(m_pattern, device.DevicePath, device.SerialNumber);
        const QString file = QFileInfo(output).absoluteFilePath();
        if (taken.contains(file)) {
            *why = QStringLiteral("--output: %1 and %2 would both write %3; name the files by {device}")
                       .arg(taken.value(file), device.DevicePath, output);
            return 2;
        }
        taken.insert(file, device.DevicePath);
        CsvOptions csv;
        if (station.several()) csv.device = device.DevicePath;
        csv.verdict = station.limits().isSet();
        const QDate today = clock().date();
        m_rotating[meter.get()] = {output, today, csv};
        if (m_rotation.isSet()) output = RotatedName(output, today);
        QString error;
        OutputJournal& journal = m_journals[meter.get()];
        if (journal.prepare(output, m_existing, csv, &error) != OutputJournal::Status::Ok) {
            *why = QStringLiteral("--output: %1").arg(error);
            return 2;
        }
        // Several meters writing into one folder can give the same note. told makes each note show
        // once.
        for (const QString& note : journal.notes())
            if (!told.contains(note)) {
                told << note;
                tellUser(QStringLiteral("--output: %1").arg(note));
            }
    }
    return 0;
}

// Each live meter's journal is opened. On failure, the journal's own status is returned as an int,
// not a fixed 1.
int JournalSink::start(Station& station, QString* why) {
    for (const auto& meter : station.meters()) {
        if (meter->ended()) continue;
        QString error;
        const OutputJournal::Status opened = m_journals[meter.get()].open(&error);
        if (opened != OutputJournal::Status::Ok) {
            *why = QStringLiteral("--output: %1").arg(error);
            return int(opened);
        }
    }
    return 0;
}

// finish() takes every row the file holds. That is the kept copy when there is one, else an empty
// table. The copy is cleared afterwards so the next file's rows start fresh. The new file is
// prepared with Refuse, so rotation never replaces an existing file whatever the run's policy.
bool JournalSink::rotate(StationMeter& meter, QString* why) {
    OutputJournal& journal = m_journals[&meter];
    Rotating& r = m_rotating[&meter];
    // Every row of the file is in its journal: the rows of the table are not the file's.
    const TReadingTable none;
    const auto every = m_everyRow.find(&meter);
    QString message;
    const OutputJournal::Status finished =
        journal.finish(every != m_everyRow.end() ? *every->second : none, &message);
    if (!message.isEmpty()) m_station->tell(meter, QStringLiteral("--output: %1").arg(message));
    if (every != m_everyRow.end()) every->second->clear();
    if (finished != OutputJournal::Status::Ok) {
        *why = QStringLiteral("--output: %1 could not be finished; no more rows are written")
                   .arg(journal.target());
        return false;
    }
    // The date comes from the clock, so a rotation for size or a full sheet also picks up today's
    // date.
    r.date = clock().date();
    QString error;
    if (journal.prepare(RotatedName(r.base, r.date), ExistingOutput::Refuse, r.csv, &error) !=
            OutputJournal::Status::Ok ||
        journal.open(&error) != OutputJournal::Status::Ok) {
        *why = QStringLiteral("--output: %1").arg(error);
        return false;
    }
    return true;
}

// The order is: daily or size rotation, then full-sheet rotation, then the copy into the kept
// table, then the append. A file is rotated only once it holds rows. For example, with a limit of
// 1000000, 999900 bytes written and a 150-byte row, the file rotates before the row goes in.
bool JournalSink::reading(StationMeter& meter, qsizetype row, QString* why) {
    OutputJournal& journal = m_journals[&meter];
    const TReadingTable& t = meter.session().Table();
    if (m_rotation.isSet() && journal.isOpen() && journal.rows() > 0) {
        const bool due =
            (m_rotation.daily && clock().date() != m_rotating[&meter].date) ||
            (m_rotation.bytes > 0 && journal.bytes() + journal.rowBytes(t, row) > m_rotation.bytes);
        if (due && !rotate(meter, why)) return false;
    }
    if (journal.isOpen() && journal.needsEveryRow() && journal.rows() >= workbookRows) {
        // A sheet is full: nothing is refused, the rows go on in a file of their own.
        const QString full = journal.target();
        if (!rotate(meter, why)) return false;
        m_station->tell(meter,
                        QStringLiteral("--output: %1 is full (a sheet holds %2 rows); the rows go on in %3")
                            .arg(full)
                            .arg(workbookRows)
                            .arg(m_journals[&meter].target()));
    }
    if (journal.needsEveryRow()) {
        std::unique_ptr<TReadingTable>& every = m_everyRow[&meter];
        if (!every) {
            every = std::make_unique<TReadingTable>();
            every->setLimits(t.limits());
        }
        // The row is copied before it is appended, so the kept table holds it even if the append
        // fails.
        every->appendRow(t.number(row), t.rowTexts(row), t.comparatorVerdict(row));
    }
    QString error;
    if (journal.append(t, row, &error)) return true;
    *why = QStringLiteral("--output: %1").arg(error);
    return false;
}

void JournalSink::abandon() {
    for (auto& [meter, journal] : m_journals)
        journal.abandon();
}

// Only open journals are finished, each from the kept copy if there is one, else from the meter's
// table. A failure sets the result to 1, but the remaining meters are still finished.
int JournalSink::finish(Station& station) {
    int status = 0;
    for (const auto& meter : station.meters()) {
        auto it = m_journals.find(meter.get());
        if (it == m_journals.end() || !it->second.isOpen()) continue;
        QString message;
        const auto every = m_everyRow.find(meter.get());
        const OutputJournal::Status finished = it->second.finish(
            every != m_everyRow.end() ? *every->second : meter->session().Table(), &message);
        if (!message.isEmpty()) station.tell(*meter, QStringLiteral("--output: %1").arg(message));
        if (finished != OutputJournal::Status::Ok) status = 1;
    }
    return status;
}

} // namespace km
