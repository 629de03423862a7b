// SPDX-License-Identifier: GPL-3.0-or-later
#include "partjournal.h"

#include "journalfile.h"
#include "partrecord.h"
#include "safefile.h"

#include <QFileInfo>

namespace km {

// Closing here means a journal that is dropped without a record still removes the file it made.
// The same rule holds as for an explicit close().
PartJournal::~PartJournal() {
    close();
}

bool PartJournal::check(const QString& path, QString* why) {
    if (!path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive)) {
        // .txt, .xls and .xml hold the meter log's own five columns, not a part's record.
        *why = QStringLiteral("inspect writes its records as CSV: name the file .csv (%1 keeps the meter "
                              "log's columns, not a part's)")
                   .arg(QFileInfo(path).suffix().isEmpty() ? QStringLiteral("a name without .csv")
                                                           : QStringLiteral(".") + QFileInfo(path).suffix());
        return false;
    }
    const QFileInfo info(path);
    // An empty regular file passes and is reused. A directory, or any file with bytes in it, is
    // refused.
    if (info.exists() && (!info.isFile() || info.size() > 0)) {
        *why = QStringLiteral("%1 exists: inspect writes a new file (name another one, or move the old away)")
                   .arg(path);
        return false;
    }
    if (journalfile::lockedElsewhere(path)) {
        *why = QStringLiteral("%1 is being written by another km305 run").arg(path);
        return false;
    }
    return true;
}

bool PartJournal::open(const QString& path, QString* why) {
    const bool exists = QFileInfo::exists(path);
    // The second argument is true only when the file was absent. OpenFailure::Exists then reports
    // a file that appeared between this exists() test and the open.
    const journalfile::Opened opened = journalfile::openLocked(path, !exists);
    if (opened.fd < 0) {
        switch (opened.failure) {
        case journalfile::OpenFailure::Exists:
            *why = QStringLiteral("%1 was made by someone else meanwhile: not written").arg(path);
            break;
        case journalfile::OpenFailure::Locked:
            *why = QStringLiteral("%1 is being written by another km305 run").arg(path);
            break;
        default:
            *why = opened.error;
            break;
        }
        return false;
    }
    m_fd = opened.fd;
    m_path = path;
    // m_good counts the bytes known to be on disk. It is both the offset of the next write and the
    // length a failed write is cut back to.
    m_good = 0;
    m_records = 0;
    // The header adds to m_good but not to m_records, so a file holding only its header still
    // counts as empty and close() removes it. That is also what happens here when the header
    // itself fails.
    if (!write(partCsvHeaderLine(), why)) {
        close();
        return false;
    }
    journalfile::syncFolderOf(path);
    return true;
}

bool PartJournal::write(const QByteArray& bytes, QString* why) {
    // Writing at m_good rather than appending lets each record follow the last good byte. Example:
    // a 200-byte header and one 80-byte record leave m_good at 280. If the next record fails,
    // truncateTo cuts the file back to 280, and the record after that is written at 280.
    int err = journalfile::writeAt(m_fd, bytes.constData(), bytes.size(), m_good);
    if (err == 0) err = journalfile::syncData(m_fd);
    if (err != 0) {
        // Only whole records stay in the file.
        journalfile::truncateTo(m_fd, m_good);
        *why = QStringLiteral("%1: %2").arg(m_path, errnoText(err));
        return false;
    }
    m_good += bytes.size();
    return true;
}

bool PartJournal::append(const QByteArray& line, QString* why) {
    if (m_fd < 0) {
        *why = QStringLiteral("%1 is closed").arg(m_path);
        return false;
    }
    if (!write(line, why)) return false;
    // A record is counted only after its bytes were written and synced.
    ++m_records;
    return true;
}

bool PartJournal::close(bool* removed) {
    if (removed) *removed = false;
    if (m_fd < 0) return true;
    const bool empty = m_records == 0;
    if (empty && journalfile::kRemovesOpenFiles) journalfile::removeFile(m_path);
    const bool ok = journalfile::closeFile(m_fd);
    m_fd = -1;
    if (empty && !journalfile::kRemovesOpenFiles) journalfile::removeFile(m_path);
    if (empty && removed) *removed = true;
    return ok;
}

} // namespace km
