// SPDX-License-Identifier: GPL-3.0-or-later
#include "outputjournal.h"

#include "cp1252.h"
#include "csvimport.h"
#include "journalfile.h"
#include "logfiles.h"
#include "logio.h"
#include "safefile.h"
#include "textlog.h"
#include "xmlpacket.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringEncoder>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace km {

namespace {

// As the final save judges it: root too leaves alone a file nobody may write.
bool mayWrite(const QString& path) {
#ifdef _WIN32
    return QFileInfo(path).isWritable(); // the read-only attribute, by the Unicode name
#else
    return !journalfile::writeRefused(path);
#endif
}

// The file's one name with every link followed, also that of a file still to be made.
QString resolvedName(const QFileInfo& info) {
    if (info.exists()) return info.canonicalFilePath();
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    return folder.isEmpty() ? info.absoluteFilePath() : QDir(folder).filePath(info.fileName());
}

void appendRows(TReadingTable& to, const TReadingTable& from) {
    TReadingTable::Bulk bulk(to);
    for (qsizetype row = 0; row < from.recordCount(); ++row) {
        to.append();
        to.setNumber(from.number(row));
        for (int c = TReadingTable::aTime; c <= TReadingTable::aSValue; ++c)
            to.setTextBytes(c, from.textBytes(row, c));
        to.post();
    }
}

// What tells a file changed under us: another file at the name, or other bytes in it.
struct FileStamp {
    FileId id;
    qint64 size = -1;
    QDateTime modified;
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const QString& path) {
    FileStamp s;
    if (!fileIdOf(path, &s.id)) return s;
    const QFileInfo info(path); // fresh: nothing cached
    s.size = info.size();
    s.modified = info.lastModified();
    return s;
}

// A CSV record's fields as they are written (quotes kept), from one line.
QList<QByteArray> rawCsvFields(QByteArrayView line) {
    QList<QByteArray> fields;
    QByteArray field;
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == ',' || c == '\r' || c == '\n')) {
            fields << field;
            field.clear();
            if (c != ',') return fields;
            continue;
        }
        field += c;
    }
    fields << field;
    return fields;
}

QString unquoted(const QByteArray& field) {
    QByteArray f = field.trimmed();
    if (f.size() >= 2 && f.startsWith('"') && f.endsWith('"'))
        f = f.mid(1, f.size() - 2).replace("\"\"", "\"");
    return QString::fromUtf8(f).trimmed();
}

constexpr int kOhmField = 5, kDeviceField = 6; // after the table's five, as csvLine writes them

// How to remove each save temporary in folder that a killed save left, as notes.
QStringList leftoverNotes(const QString& folder) {
    QStringList notes;
    for (const QString& left : leftoverTemporaries(folder)) {
#ifdef _WIN32
        const QString remove = QStringLiteral("del \"%1\"").arg(QDir::toNativeSeparators(left));
#else
        QString quoted = left;
        quoted.replace(u'\'', QLatin1String("'\\''"));
        const QString remove = QStringLiteral("rm -- '%1'").arg(quoted);
#endif
        notes
            << QStringLiteral("%1 was left by a save that never ended; remove it with: %2").arg(left, remove);
    }
    return notes;
}

// Whether a new file may be made in folder.
bool takesNewFile(const QString& folder) {
#ifdef _WIN32
    return QFileInfo(folder).isWritable();
#else
    return ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
#endif
}

} // namespace

// How this run's rows join an existing text log or CSV without touching a byte of it: its
// encoding, its columns (a CSV's by name, any extra ones left empty) and whether its last
// line needs its line end. False (why) for a file that cannot take them as they are.
struct OutputJournal::AppendLayout {
    logio::Encoding encoding = logio::Encoding::Cp1252;
    QList<int> csvColumns; // per column of the file: the run's field, -1 for none
    bool lineEnd = false;  // the last line has none yet

    bool read(const QString& path, bool csv, bool device, QString* why) {
        QFile f(path);
        if (!openRegular(f, QIODevice::ReadOnly, why)) return false;
        const qint64 size = f.size();
        QByteArray head = f.read(std::min<qint64>(size, kMaxCsvLine + 4));
        if (size > 0 && !f.seek(size - 1)) {
            *why = QStringLiteral("%1: %2").arg(path, f.errorString());
            return false;
        }
        const QByteArray last = size > 0 ? f.read(1) : QByteArray();
        const int bom = logio::detectBom(head, encoding);
        if (!bom) encoding = logio::Encoding::Cp1252;
        lineEnd = !last.isEmpty() && last != "\n" && last != "\r";
        if (!csv) {
            // An end-of-file mark at a line's start hides every row after it from a load.
            if (!f.seek(0)) return false;
            char before = '\n';
            while (!f.atEnd()) {
                const QByteArray block = f.read(1 << 20);
                if (block.isEmpty()) break;
                for (const char c : block) {
                    if (c == '\x1A' && (before == '\n' || before == '\r')) {
                        *why =
                            QStringLiteral("an end-of-file mark (0x1A) in it would hide the rows after it");
                        return false;
                    }
                    before = c;
                }
            }
            return true;
        }
        if (bom && encoding != logio::Encoding::Utf8) {
            *why = QStringLiteral("it is not UTF-8");
            return false;
        }
        const QList<QByteArray> fields = rawCsvFields(QByteArrayView(head).sliced(bom));
        csvColumns.clear();
        if (TReadingTable::parseNumber(fields.value(0).trimmed())) {
            // No header: the export's order.
            for (int i = 0; i < fields.size(); ++i)
                csvColumns << (i <= kDeviceField ? i : -1);
        } else {
            for (const QByteArray& field : fields) {
                const QString name = unquoted(field);
                int c = logio::columnOfName(name);
                if (c < 0 && name.compare(QLatin1String("ValueOhm"), Qt::CaseInsensitive) == 0) c = kOhmField;
                if (c < 0 && name.compare(QLatin1String("Device"), Qt::CaseInsensitive) == 0)
                    c = kDeviceField;
                csvColumns << c;
            }
        }
        for (int c = 0; c < TReadingTable::ColumnCount; ++c) {
            if (!csvColumns.contains(c)) {
                *why = QStringLiteral("it has no %1 column for this run's rows")
                           .arg(TReadingTable::columnTitle(c));
                return false;
            }
        }
        if (device && !csvColumns.contains(kDeviceField)) {
            *why = QStringLiteral("it has no Device column for this run's rows");
            return false;
        }
        return true;
    }

    QByteArray encoded(QByteArrayView cp1252Text) const {
        switch (encoding) {
        case logio::Encoding::Utf8:
            return cp1252::decode(cp1252Text).toUtf8();
        case logio::Encoding::Utf16LE:
        case logio::Encoding::Utf16BE: {
            QStringEncoder to(encoding == logio::Encoding::Utf16LE ? QStringConverter::Utf16LE
                                                                   : QStringConverter::Utf16BE);
            return to(cp1252::decode(cp1252Text));
        }
        default:
            return cp1252Text.toByteArray();
        }
    }

    // One row of the run as the file has its rows.
    QByteArray row(const TReadingTable& t, qsizetype r, const CsvOptions& options, bool csv) const {
        return journalRow(TRowJournal::line(t, r, csv, options), csv);
    }

    // A row as the journal wrote it (line end included), as the file has its rows.
    QByteArray journalRow(QByteArrayView written, bool csv) const {
        if (!csv) return encoded(written);
        const QList<QByteArray> ours = rawCsvFields(written);
        QByteArray out;
        for (qsizetype i = 0; i < csvColumns.size(); ++i) {
            if (i) out += ',';
            if (csvColumns[i] >= 0) out += ours.value(csvColumns[i]);
        }
        return out + "\r\n";
    }
};

QString OutputJournal::appendRefusal(const QString& real, bool xml, bool csv, bool device) {
    TReadingTable old;
    const FileResult r = AnyToCds(real, old);
    if (!r.ok) return QStringLiteral("cannot be read: %1").arg(r.reason);
    // A text log or CSV keeps its bytes and takes the rows after them; a data packet is
    // written whole, so what it cannot hold again is refused.
    QString why;
    for (const QString& note : r.notes) {
        const bool replaced = note.endsWith(QLatin1String("loaded as ?"));
        if (!xml && !replaced) why = note;
        if (xml && replaced)
            why =
                QStringLiteral("%1, and a data packet is saved again whole, so they would stay ?").arg(note);
    }
    AppendLayout layout;
    if (why.isEmpty() && !xml) layout.read(real, csv, device, &why);
    if (!why.isEmpty()) return QStringLiteral("cannot take this run's rows as it is: %1").arg(why);
    return {};
}

OutputJournal::~OutputJournal() {
    releaseTarget();
}

void OutputJournal::releaseTarget() {
    journalfile::releaseLock(m_targetLock);
    m_targetLock = -1;
}

OutputJournal::Status OutputJournal::prepare(const QString& path, ExistingOutput existing,
                                             const CsvOptions& csv, QString* error) {
    releaseTarget();
    m_existing = existing;
    m_csvOptions = csv;
    m_csv = lowerExtension(path) == QLatin1String(".csv");
    // A name that exists is taken as it is: no ".xls" is added beside a FIFO or a device.
    if (!checkRegularTarget(followLinks(path), error)) return Status::Refused;
    const bool xml = resolveTarget(path);
    // A workbook's statistics sheet is made from the whole table; a packet is streamed from the
    // journal at the end.
    m_everyRow = xml && resolveSaveTarget(m_target).format == LogFormat::Xlsx;
    const QString real = followLinks(m_target);
    if (!checkRegularTarget(real, error)) return Status::Refused;
    const QFileInfo info(real);
    const bool exists = info.exists();
    if (exists && !holdTarget(real, error)) return Status::Refused;
    const QString folder = info.absolutePath();
    m_notes = leftoverNotes(folder);
    if (!takesNewFile(folder)) {
        *error =
            QStringLiteral("%1 does not allow a new file beside %2: not saved").arg(folder, info.fileName());
        return Status::Refused;
    }
    m_inPlace = !xml && !exists;
    m_existed = exists;
    m_journalName = journalNameFor(real);
    if (!m_inPlace && (QFileInfo::exists(m_journalName) || QFileInfo(m_journalName).isSymLink())) {
        *error = leftoverJournalRefusal();
        return Status::Refused;
    }
    if (!exists) return Status::Ok;
    if (const QString why = existingRefusal(real, info.size(), xml); !why.isEmpty()) {
        *error = why;
        return Status::Refused;
    }
    return Status::Ok;
}

bool OutputJournal::resolveTarget(const QString& path) {
    if (m_csv) {
        m_target = path;
        return false;
    }
    const SaveTarget target = resolveSaveTarget(path);
    m_target = target.fileName;
    // Neither a packet nor a workbook can grow a row at a time.
    return target.format != LogFormat::Text;
}

bool OutputJournal::holdTarget(const QString& real, QString* error) {
    // One run per file, whatever name reaches it (a link, a hard link, a mount): the file itself
    // is held until the run ends.
    bool held = false;
    m_targetLock = journalfile::holdLock(real, &held);
    if (held) *error = TRowJournal::inUseMessage(m_target, real);
    return !held;
}

QString OutputJournal::journalNameFor(const QString& real) const {
    // The name given is kept when it is that file's own.
    const QString resolved = resolvedName(QFileInfo(real));
    const QString base = resolved == QFileInfo(m_target).absoluteFilePath() ? m_target : resolved;
    return m_inPlace ? base
                     : base + (m_csv ? QStringLiteral(".journal.csv") : QStringLiteral(".journal.txt"));
}

QString OutputJournal::leftoverJournalRefusal() const {
    if (TRowJournal::lockedElsewhere(m_journalName))
        return TRowJournal::inUseMessage(m_target, m_journalName);
    // The rows of a run that was killed live only there.
    return QStringLiteral("%1 holds the rows of an earlier run that did not end; keep them with "
                          "km305 convert %1 NEWFILE, then remove it")
        .arg(m_journalName);
}

QString OutputJournal::existingRefusal(const QString& real, qint64 size, bool xml) const {
    if (!mayWrite(real)) return QStringLiteral("%1: no permission to replace it").arg(m_target);
    if (size == 0) return {}; // no log yet
    switch (m_existing) {
    case ExistingOutput::Refuse:
        return QStringLiteral("%1 exists; --append adds this run's rows to it, --overwrite replaces it")
            .arg(m_target);
    case ExistingOutput::Append:
        // Found out now, not after a night of logging.
        if (const QString why = appendRefusal(real, xml, m_csv, !m_csvOptions.device.isEmpty());
            !why.isEmpty())
            return QStringLiteral("--append: %1 %2").arg(m_target, why);
        return {};
    case ExistingOutput::Overwrite:
        return {};
    }
    return {};
}

OutputJournal::Status OutputJournal::open(QString* error) {
    JournalOpenOptions options;
    options.createNew = true;
    options.csv = m_csvOptions;
    if (m_rows.open(m_journalName, TReadingTable::columnTitles(), options, error)) {
        m_opened = true;
        m_broken = false;
        m_firstNumber = m_lastNumber = m_firstOffered = std::nullopt;
        m_offered = false;
        return Status::Ok;
    }
    switch (m_rows.lastFailure()) {
    case TRowJournal::Failure::Locked:
        *error = TRowJournal::inUseMessage(m_target, m_journalName);
        return Status::Refused;
    case TRowJournal::Failure::Exists:
        *error = QStringLiteral("%1 appeared after the run started; nothing was written").arg(m_journalName);
        return Status::Refused;
    default:
        m_rows.removeAndClose(); // created here, and it holds no row
        return Status::Failed;
    }
}

void OutputJournal::abandon() {
    releaseTarget();
    if (!m_opened) return;
    m_opened = false;
    m_rows.removeAndClose();
}

bool OutputJournal::append(const TReadingTable& t, qsizetype row, QString* error) {
    if (!m_offered) m_firstOffered = t.number(row);
    m_offered = true;
    if (m_rows.append(t, row, error)) {
        if (m_rows.rows() == 1) m_firstNumber = t.number(row);
        m_lastNumber = t.number(row);
        return true;
    }
    m_broken = true;
    return false;
}

qsizetype OutputJournal::firstUnjournalled(const TReadingTable& t) const {
    const qsizetype count = t.recordCount();
    // The journal took none: t's rows from the first one offered (earlier rows of t belong to
    // an earlier file of a rotating run).
    if (m_rows.rows() == 0 && !m_firstOffered) return 0;
    // Unnumbered rows: t is the whole run.
    if (m_rows.rows() > 0 && !m_lastNumber) return std::min(count, m_rows.rows());
    qsizetype from = count;
    while (from > 0) {
        const std::optional<qint32> n = t.number(from - 1);
        if (!n || (m_rows.rows() > 0 ? *n <= *m_lastNumber : *n < *m_firstOffered)) break;
        --from;
    }
    return from;
}

bool OutputJournal::forEachJournalRow(const std::function<bool(QByteArrayView)>& fn, QString* why) const {
    QByteArray carry; // a record cut by the block's end
    bool header = true, quoted = false;
    return m_rows.readBack(
        [&](QByteArrayView block) {
            qsizetype start = 0;
            for (qsizetype i = 0; i < block.size(); ++i) {
                if (!m_csv) {
                    // A text log's value never holds a line break.
                    i = block.indexOf('\n', i);
                    if (i < 0) break;
                } else if (block[i] == '"') {
                    quoted = !quoted;
                    continue;
                } else if (block[i] != '\n' || quoted) {
                    continue;
                }
                QByteArrayView record = block.sliced(start, i + 1 - start);
                QByteArray joined;
                if (!carry.isEmpty()) {
                    joined = carry + record.toByteArray();
                    carry.clear();
                    record = joined;
                }
                start = i + 1;
                if (header) {
                    header = false;
                    continue;
                }
                if (!fn(record)) return false;
            }
            carry += block.sliced(start);
            return true;
        },
        why);
}

namespace {

// A line of a packet's or workbook's journal (a text log: a number and four texts) as a row of t.
void appendJournalLine(TReadingTable& t, QByteArrayView line) {
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    std::array<QByteArrayView, 5> field{};
    qsizetype start = 0;
    for (int f = 0; f < 5; ++f) {
        qsizetype end = f < 4 ? line.indexOf('\t', start) : line.size();
        if (end < 0) end = line.size();
        field[size_t(f)] = line.sliced(std::min(start, line.size()), std::max<qsizetype>(0, end - start));
        start = end + 1;
    }
    t.appendRow(TReadingTable::parseNumber(field[0]), {field[1], field[2], field[3], field[4]});
}

} // namespace

bool OutputJournal::holdsWholeRun(const TReadingTable& t, qsizetype from) const {
    const qsizetype journalled = m_rows.rows();
    return journalled == 0 ||
           (m_firstNumber ? t.recordCount() > 0 && t.number(0) == m_firstNumber : from == journalled);
}

bool OutputJournal::runRows(const TReadingTable& t, qsizetype from, TReadingTable& into, bool* fromT,
                            QString* why) const {
    *fromT = holdsWholeRun(t, from);
    if (*fromT) return true;
    into.setLimits(t.limits());
    TReadingTable::Bulk bulk(into);
    const bool read = forEachJournalRow(
        [&](QByteArrayView line) {
            appendJournalLine(into, line);
            return true;
        },
        why);
    if (!read) return false;
    for (qsizetype r = from; r < t.recordCount(); ++r)
        into.appendRow(t.number(r), t.rowTexts(r), t.comparatorVerdict(r));
    return true;
}

bool OutputJournal::forEachRunPart(const TReadingTable& t, qsizetype from,
                                   const std::function<bool(const TReadingTable&)>& take,
                                   QString* why) const {
    if (holdsWholeRun(t, from)) return take(t);
    constexpr qsizetype kPartRows = 4096;
    TReadingTable part;
    part.setLimits(t.limits());
    bool taken = true;
    const bool read = forEachJournalRow(
        [&](QByteArrayView line) {
            appendJournalLine(part, line);
            if (part.recordCount() < kPartRows) return true;
            taken = take(part);
            part.clear();
            return taken;
        },
        why);
    if (!read || !taken) return false;
    for (qsizetype r = from; r < t.recordCount(); ++r)
        part.appendRow(t.number(r), t.rowTexts(r), t.comparatorVerdict(r));
    return take(part);
}

QString OutputJournal::besideName() const {
    const QFileInfo info(m_target);
    const QString suffix = info.suffix();
    QString stem = info.fileName();
    if (!suffix.isEmpty()) stem.chop(suffix.size() + 1);
    for (int n = 1;; ++n) {
        const QString name = QStringLiteral("%1.recovered%2%3")
                                 .arg(stem, n == 1 ? QString() : QStringLiteral("-%1").arg(n),
                                      suffix.isEmpty() ? QString() : u'.' + suffix);
        const QString path = info.dir().filePath(name);
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) return path;
    }
}

bool OutputJournal::saveRun(const QString& file, const TReadingTable& t, qsizetype from, QString* why) {
    const LogFormat format = m_csv ? LogFormat::Text : resolveSaveTarget(m_target).format;
    if (format == LogFormat::Xml) {
        // Written as the journal is read back, a part at a time: the run's length costs no memory.
        XmlPacketWriter packet(file);
        QString readFailure;
        const bool written =
            packet.open() &&
            forEachRunPart(
                t, from, [&](const TReadingTable& part) { return packet.add(part); }, &readFailure);
        const FileResult r = written ? packet.commit() : packet.failed();
        if (!r.ok)
            *why = !readFailure.isEmpty() ? readFailure : r.reason.isEmpty() ? saveMessage(r) : r.reason;
        return r.ok;
    }
    if (format == LogFormat::Xlsx) {
        TReadingTable run;
        bool fromT = false;
        return runRows(t, from, run, &fromT, why) && saveTable(file, fromT ? t : run, why);
    }
    // A text log or CSV is the journal's bytes as they are, then the rows it did not take.
    SafeFile out(file);
    if (!out.open(QIODevice::WriteOnly)) {
        *why = out.errorString();
        return false;
    }
    bool written = true;
    if (!m_rows.readBack(
            [&](QByteArrayView block) {
                return written = out.write(block.data(), block.size()) == block.size();
            },
            why)) {
        if (!written) *why = out.errorString();
        return false;
    }
    QByteArray rest;
    for (qsizetype r = from; r < t.recordCount(); ++r)
        rest += TRowJournal::line(t, r, m_csv, m_csvOptions);
    // Read to its end: the file may replace the journal itself (a file that was its own journal).
    m_rows.closeReader();
    if (out.write(rest) != rest.size() || !out.commit()) {
        *why = out.errorString();
        return false;
    }
    return true;
}

bool OutputJournal::saveTable(const QString& file, const TReadingTable& rows, QString* why) const {
    if (m_csv) return exportCsv(rows, file, m_csvOptions, why);
    const FileResult r = DBToFiles(rows, file);
    if (!r.ok) *why = r.reason.isEmpty() ? saveMessage(r) : r.reason;
    return r.ok;
}

bool OutputJournal::appendTo(const QString& real, const TReadingTable& t, qsizetype from,
                             QString* why) const {
    // Another program adding to the file meanwhile is noticed before the rename; its rows are
    // taken too on the next try.
    constexpr int kTries = 3;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        const FileStamp before = stampOf(real);
        AppendLayout layout;
        if (!layout.read(real, m_csv, !m_csvOptions.device.isEmpty(), why)) {
            *why = QStringLiteral("%1 cannot take this run's rows as it is: %2").arg(m_target, *why);
            return false;
        }
        QFile old(real);
        if (!openRegular(old, QIODevice::ReadOnly, why)) return false;
        SafeFile out(real);
        if (!out.open(QIODevice::WriteOnly)) {
            *why = out.errorString();
            return false;
        }
        QByteArray block;
        auto put = [&](bool last) {
            if (!last && block.size() < (1 << 20)) return true;
            const bool ok = out.write(block) == block.size();
            block.clear();
            return ok;
        };
        bool ok = true;
        qint64 copied = 0;
        while (ok && !old.atEnd()) {
            block = old.read(1 << 20);
            if (block.isEmpty()) break;
            copied += block.size();
            ok = put(true);
        }
        if (ok && copied != before.size) {
            out.cancel();
            continue; // it grew or shrank while being copied
        }
        if (ok && layout.lineEnd) block += layout.encoded("\r\n");
        if (ok && !forEachJournalRow(
                      [&](QByteArrayView written) {
                          block += layout.journalRow(written, m_csv);
                          return ok = put(false);
                      },
                      why)) {
            if (!ok) *why = out.errorString();
            return false;
        }
        for (qsizetype r = from; ok && r < t.recordCount(); ++r) {
            block += layout.row(t, r, m_csvOptions, m_csv);
            ok = put(false);
        }
        if (ok) ok = put(true);
        if (!ok) {
            *why = out.errorString();
            return false;
        }
        bool changed = false;
        out.setReplaceCheck([&] {
            if (stampOf(real) == before) return QString();
            changed = true;
            return QStringLiteral("%1 changed while it was saved").arg(m_target);
        });
        if (out.commit()) return true;
        if (!changed) {
            *why = out.errorString();
            return false;
        }
    }
    *why = QStringLiteral("%1 kept changing while this run saved it (another program writes it): not saved")
               .arg(m_target);
    return false;
}

OutputJournal::Status OutputJournal::finish(const TReadingTable& t, QString* message) {
    message->clear();
    if (!m_opened) return Status::Ok;
    m_opened = false;
    // Held through the save where a held file can be replaced; elsewhere let go first.
    struct Release {
        OutputJournal* journal;
        ~Release() { journal->releaseTarget(); }
    } release{this};
    if (!journalfile::kRemovesOpenFiles) releaseTarget();
    const qsizetype from = firstUnjournalled(t);
    const qsizetype n = m_rows.rows() + t.recordCount() - from;
    if (n == 0) {
        m_rows.removeAndClose();
        *message = !m_existed ? QStringLiteral("no reading was logged; nothing was written")
                              : QStringLiteral("no reading was logged; %1 was left as it was").arg(m_target);
        return Status::Ok;
    }
    if (m_inPlace && !m_broken) {
        // The journal is the file, already as Save writes it.
        if (m_rows.close()) return Status::Ok;
        *message = QStringLiteral("%1: the last rows could not be synced to the disk").arg(m_target);
        return Status::Failed;
    }
    const bool journalAtItsName = m_rows.stillAtItsName();
    const qsizetype journalled = m_rows.rows();
    // The file was the journal and someone else's file (or none) is there now: not ours to replace.
    const QString dest = m_inPlace && !journalAtItsName ? besideName() : m_target;

    QString why;
    bool saved = false;
    if (m_existing == ExistingOutput::Append && !m_inPlace) {
        const QString real = followLinks(m_target);
        if (QFileInfo(real).size() == 0) {
            saved = saveRun(dest, t, from, &why); // no log yet
        } else if (resolveSaveTarget(m_target).format == LogFormat::Text || m_csv) {
            saved = appendTo(real, t, from, &why);
        } else {
            TReadingTable all, run;
            bool fromT = false;
            const FileResult old = AnyToCds(real, all);
            if (!old.ok) {
                why = QStringLiteral("%1 cannot be read again: %2").arg(m_target, old.reason);
            } else if (runRows(t, from, run, &fromT, &why)) {
                appendRows(all, fromT ? t : run);
                saved = saveTable(dest, all, &why);
            }
        }
    } else {
        saved = saveRun(dest, t, from, &why);
    }
    if (saved) {
        if (m_inPlace)
            m_rows.close();
        else
            m_rows.removeAndClose();
        if (dest != m_target) {
            *message = QStringLiteral("%1 was replaced or removed while logging; the %2 rows of this run are "
                                      "saved in %3")
                           .arg(m_target)
                           .arg(n)
                           .arg(dest);
            return Status::Failed;
        }
        if (m_broken) *message = QStringLiteral("every row logged (%1) is saved in %2").arg(n).arg(m_target);
        return Status::Ok;
    }
    m_rows.close();
    if (journalAtItsName && !m_broken)
        *message =
            QStringLiteral("%1; the rows are kept in %2 (km305 convert %2 NEWFILE)").arg(why, m_journalName);
    else if (journalAtItsName)
        *message = QStringLiteral("%1; %2 keeps the first %3 of the %4 rows logged")
                       .arg(why, m_journalName)
                       .arg(journalled)
                       .arg(n);
    else
        *message = QStringLiteral("%1; the %2 rows of this run could not be saved").arg(why).arg(n);
    return Status::Failed;
}

} // namespace km
