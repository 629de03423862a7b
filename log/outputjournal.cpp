#include "outputjournal.h"

#include "logfiles.h"
#include "safefile.h"

#include <QDir>
#include <QFileInfo>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace km {

namespace {

QString inUse(const QString& path) {
    return QStringLiteral("%1 is being written by another km305 run").arg(path);
}

bool mayWrite(const QString& path) {
#ifdef _WIN32
    return QFileInfo(path).isWritable(); // the read-only attribute, by the Unicode name
#else
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), W_OK, AT_EACCESS) == 0;
#endif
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

} // namespace

OutputJournal::Status OutputJournal::prepare(const QString& path, ExistingOutput existing,
                                             const CsvOptions& csv, QString* error) {
    m_existing = existing;
    m_csvOptions = csv;
    m_csv = lowerExtension(path) == QLatin1String(".csv");
    // A name that exists is taken as it is: no ".xls" is added beside a FIFO or a device.
    if (!checkRegularTarget(followLinks(path), error)) return Status::Refused;
    bool xml = false;
    if (m_csv) {
        m_target = path;
    } else {
        const SaveTarget target = resolveSaveTarget(path);
        m_target = target.fileName;
        // Neither a packet nor a workbook can grow a row at a time.
        xml = target.format != LogFormat::Text;
    }
    const QString real = followLinks(m_target);
    if (!checkRegularTarget(real, error)) return Status::Refused;
    const QFileInfo info(real);
    const bool exists = info.exists();
    if (exists && TRowJournal::lockedElsewhere(real)) {
        *error = inUse(m_target);
        return Status::Refused;
    }
    const QString folder = info.absolutePath();
#ifdef _WIN32
    if (!QFileInfo(folder).isWritable()) {
#else
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0) {
#endif
        *error =
            QStringLiteral("%1 does not allow a new file beside %2: not saved").arg(folder, info.fileName());
        return Status::Refused;
    }
    m_inPlace = !xml && !exists;
    m_existed = exists;
    m_journalName =
        m_inPlace ? m_target
                  : m_target + (m_csv ? QStringLiteral(".journal.csv") : QStringLiteral(".journal.txt"));
    if (!m_inPlace && (QFileInfo::exists(m_journalName) || QFileInfo(m_journalName).isSymLink())) {
        if (TRowJournal::lockedElsewhere(m_journalName))
            *error = inUse(m_target);
        else
            // The rows of a run that was killed live only there.
            *error = QStringLiteral("%1 holds the rows of an earlier run that did not end; keep them with "
                                    "km305 convert %1 NEWFILE, then remove it")
                         .arg(m_journalName);
        return Status::Refused;
    }
    if (!exists || info.size() == 0) return Status::Ok;
    if (!mayWrite(real)) {
        *error = QStringLiteral("%1: no permission to replace it").arg(m_target);
        return Status::Refused;
    }
    switch (existing) {
    case ExistingOutput::Refuse:
        *error = QStringLiteral("%1 exists; --append adds this run's rows to it, --overwrite replaces it")
                     .arg(m_target);
        return Status::Refused;
    case ExistingOutput::Append: {
        // Found out now, not after a night of logging.
        TReadingTable old;
        const FileResult r = AnyToCds(real, old);
        if (!r.ok) {
            *error = QStringLiteral("--append: %1 cannot be read: %2").arg(m_target, r.reason);
            return Status::Refused;
        }
        return Status::Ok;
    }
    case ExistingOutput::Overwrite:
        return Status::Ok;
    }
    return Status::Ok;
}

OutputJournal::Status OutputJournal::open(QString* error) {
    JournalOpenOptions options;
    options.createNew = true;
    options.csv = m_csvOptions;
    if (m_rows.open(m_journalName, TReadingTable::columnTitles(), options, error)) {
        m_opened = true;
        m_broken = false;
        return Status::Ok;
    }
    switch (m_rows.lastFailure()) {
    case TRowJournal::Failure::Locked:
        *error = inUse(m_target);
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
    if (!m_opened) return;
    m_opened = false;
    m_rows.removeAndClose();
}

bool OutputJournal::append(const TReadingTable& t, qsizetype row, QString* error) {
    if (m_rows.append(t, row, error)) return true;
    m_broken = true;
    return false;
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

bool OutputJournal::saveTo(const QString& file, const TReadingTable& rows, QString* why) const {
    if (m_csv) return exportCsv(rows, file, m_csvOptions, why);
    const FileResult r = DBToFiles(rows, file);
    if (!r.ok) *why = r.reason.isEmpty() ? saveMessage(r) : r.reason;
    return r.ok;
}

OutputJournal::Status OutputJournal::finish(const TReadingTable& t, QString* message) {
    message->clear();
    if (!m_opened) return Status::Ok;
    m_opened = false;
    const qsizetype n = t.recordCount();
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
        TReadingTable all;
        const FileResult old = AnyToCds(followLinks(m_target), all);
        if (!old.ok) {
            why = QStringLiteral("%1 cannot be read again: %2").arg(m_target, old.reason);
        } else {
            appendRows(all, t);
            saved = saveTo(dest, all, &why);
        }
    } else {
        saved = saveTo(dest, t, &why);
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
