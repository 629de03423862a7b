// SPDX-License-Identifier: GPL-3.0-or-later
#include "rowjournal.h"

#include "csvexport.h"
#include "journalfile.h"
#include "logfiles.h"
#include "safefile.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>

namespace km {

namespace {} // namespace

// The holder's name is added only when it differs from name's absolute path, that is, when the
// other run reached the file by another name.
QString TRowJournal::inUseMessage(const QString& name, const QString& file) {
    QString text = QStringLiteral("%1 is being written by another km305 run").arg(name);
    // Another name of the same file (a link, a hard link, a mount): the one that run was given.
    const QString holder = journalfile::lockHolderName(file);
    if (!holder.isEmpty() && holder != QFileInfo(name).absoluteFilePath())
        text += QStringLiteral(" (as %1)").arg(holder);
    return text;
}

// Single-shot: writeLine starts it only when a deferred row has none pending, and syncPending runs
// on this object's thread.
TRowJournal::TRowJournal() {
    m_syncTimer.setSingleShot(true);
    m_syncTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_syncTimer, &QTimer::timeout, [this] { syncPending(); });
}
// close syncs any rows a burst left waiting and releases the lock.
TRowJournal::~TRowJournal() {
    close();
}

bool TRowJournal::lockedElsewhere(const QString& path) {
    return journalfile::lockedElsewhere(path);
}

// Records the reason for lastFailure and returns false, so callers can return its result directly.
bool TRowJournal::refuse(Failure why, const QString& text, QString* error) {
    m_failure = why;
    *error = text;
    return false;
}

bool TRowJournal::open(const QString& path, const QStringList& titles, QString* error,
                       const CsvOptions& csv) {
    JournalOpenOptions options;
    options.csv = csv;
    return open(path, titles, options, error);
}

// Order matters: the previous file is closed and the state reset first. For a non-CSV name,
// resolveSaveTarget may change the name and format (a packet is refused). The checks on the name
// come before anything is created.
bool TRowJournal::open(const QString& path, const QStringList& titles, const JournalOpenOptions& options,
                       QString* error) {
    close();
    m_failure = Failure::None;
    m_syncError = 0;
    m_id = {};
    m_csvFormat = lowerExtension(path) == QLatin1String(".csv");
    m_csvOptions = options.csv;
    m_syncEveryMs = options.syncEveryMs;
    if (m_csvFormat) {
        m_fileName = path;
    } else {
        const SaveTarget target = resolveSaveTarget(path);
        m_fileName = target.fileName;
        if (target.format == LogFormat::Xml)
            return refuse(Failure::Io, QStringLiteral("a journal writes .csv, .xls or .txt files"), error);
    }
    QString why;
    if (!checkRegularTarget(m_fileName, &why)) return refuse(Failure::Io, why, error);
    if (journalfile::writeRefused(m_fileName))
        return refuse(Failure::Io, QStringLiteral("no permission to write %1: not written").arg(m_fileName),
                      error);
    // Set before the first write, so that a file-size limit fails the write instead of ending the
    // process.
    m_guard = std::make_unique<SignalGuard>();
    const journalfile::Opened opened = journalfile::openLocked(m_fileName, options.createNew);
    switch (opened.failure) {
    case journalfile::OpenFailure::None:
        break;
    // An existing file still locked by a live run is reported as Locked; one with no holder (left
    // by a killed run) as Exists.
    case journalfile::OpenFailure::Exists:
        if (lockedElsewhere(m_fileName))
            return refuse(Failure::Locked, inUseMessage(m_fileName, m_fileName), error);
        return refuse(Failure::Exists, QStringLiteral("%1 exists already").arg(m_fileName), error);
    case journalfile::OpenFailure::Locked:
        return refuse(Failure::Locked, inUseMessage(m_fileName, m_fileName), error);
    case journalfile::OpenFailure::Io:
        return refuse(Failure::Io, opened.error, error);
    }
    m_fd = opened.fd;
    // A second descriptor on the same file, so readBack works after the name is replaced or
    // removed, or a write fails.
    m_reader = journalfile::openReader(m_fd, m_fileName);
    m_good = 0;
    m_rows = 0;
    // The identity kept here is what stillAtItsName compares against.
    fileIdOf(m_fd, &m_id);
    journalfile::syncFolderOf(m_fileName);
    QByteArray header;
    if (m_csvFormat) {
        if (m_csvOptions.byteOrderMark) header = "\xEF\xBB\xBF";
        header += csvHeaderLine(m_csvOptions);
    } else {
        header = TextLogHeader(titles) + "\r\n";
    }
    // An invalid clock makes writeLine sync the header at once; writeLine then starts it, so it is
    // reset again below.
    m_sinceSync.invalidate();
    if (!writeLine(header, error)) {
        m_failure = Failure::Io;
        return false;
    }
    m_sinceSync.invalidate(); // the first row is synced too
    return true;
}

// False when the name is gone, or now names a different file than the one opened.
bool TRowJournal::stillAtItsName() const {
    FileId now;
    return fileIdOf(m_fileName, &now) && now == m_id;
}

bool TRowJournal::stillOurs(QString* error) {
    if (stillAtItsName()) return true;
    // Rows written now would go to a file no one can open: stop and say so.
    *error = QStringLiteral("%1 was replaced or removed; no more rows are written to it").arg(m_fileName);
    shut();
    return false;
}

// A sync error the timer hit is reported here, on the next row, and shuts the journal. The row is
// counted only after it was written whole.
bool TRowJournal::append(const TReadingTable& t, qsizetype row, QString* error) {
    if (!isOpen()) {
        *error = QStringLiteral("the journal is closed");
        return false;
    }
    if (!stillOurs(error)) return false;
    if (m_syncError != 0) {
        *error = QStringLiteral("%1: %2").arg(m_fileName, errnoText(m_syncError));
        shut();
        return false;
    }
    if (!writeLine(line(t, row, m_csvFormat, m_csvOptions), error)) return false;
    ++m_rows;
    return true;
}

QByteArray TRowJournal::line(const TReadingTable& t, qsizetype row, bool csv, const CsvOptions& options) {
    if (csv) return csvLine(csvRowFromModel(t, int(row)), options);
    QByteArray out;
    AppendTextLogRow(out, t, row);
    return out + "\r\n";
}

// Writes at offset m_good, so a failed partial write is overwritten by the next one. A row within
// syncEveryMs of the last sync is deferred: with 500 ms and the last sync 120 ms ago, the timer is
// set for 380 ms. With syncEveryMs 0 no row is deferred.
bool TRowJournal::writeLine(const QByteArray& bytes, QString* error) {
    int err = journalfile::writeAt(m_fd, bytes.constData(), bytes.size(), m_good);
    if (err == 0 && m_sinceSync.isValid() && m_sinceSync.elapsed() < m_syncEveryMs) {
        m_good += bytes.size();
        m_unsynced = true;
        if (!m_syncTimer.isActive())
            m_syncTimer.start(int(std::max<qint64>(0, m_syncEveryMs - m_sinceSync.elapsed())));
        return true;
    }
    if (err == 0) err = journalfile::syncData(m_fd);
    if (err == 0) {
        m_good += bytes.size();
        m_unsynced = false;
        m_syncTimer.stop();
        m_sinceSync.start();
        return true;
    }
    // No row cut short stays behind.
    journalfile::truncateTo(m_fd, m_good);
    *error = QStringLiteral("%1: %2").arg(m_fileName, errnoText(err));
    shut();
    return false;
}

// Only the first failure is kept; it stays until the next append or close reports it.
void TRowJournal::syncPending() {
    if (m_fd < 0 || !m_unsynced) return;
    const int err = journalfile::syncData(m_fd);
    if (err != 0 && m_syncError == 0) m_syncError = err;
    m_unsynced = false;
    m_sinceSync.start();
}

// Closes the writer without syncing; the reader stays open for readBack.
void TRowJournal::shut() {
    m_syncTimer.stop();
    if (m_fd >= 0) journalfile::closeFile(m_fd); // lets go of the lock too
    m_fd = -1;
    m_guard.reset();
}

// Reads only the m_good bytes of whole lines, in 1 MiB blocks that may split a line. A read of 0
// bytes means the file was cut shorter under the journal.
bool TRowJournal::readBack(const std::function<bool(QByteArrayView)>& fn, QString* error) const {
    if (m_reader < 0) {
        *error = QStringLiteral("%1 cannot be read back").arg(m_fileName);
        return false;
    }
    QByteArray block(qsizetype(1) << 20, Qt::Uninitialized);
    for (qint64 at = 0; at < m_good;) {
        const qint64 n =
            journalfile::readAt(m_reader, block.data(), std::min<qint64>(block.size(), m_good - at), at);
        if (n <= 0) {
            *error = QStringLiteral("%1: %2").arg(m_fileName, n < 0 ? errnoText(errno)
                                                                    : QStringLiteral("shorter than written"));
            return false;
        }
        if (!fn(QByteArrayView(block.constData(), n))) return false;
        at += n;
    }
    return true;
}

void TRowJournal::closeReader() {
    if (m_reader >= 0) journalfile::closeFile(m_reader);
    m_reader = -1;
}

// After shut (writer already closed) this returns true. Otherwise it is false if a timed sync
// failed earlier, or the final sync or close fails.
bool TRowJournal::close() {
    closeReader();
    if (m_fd < 0) {
        m_guard.reset();
        return true;
    }
    m_syncTimer.stop();
    bool ok = m_syncError == 0;
    if (m_unsynced && journalfile::syncData(m_fd) != 0) ok = false;
    m_unsynced = false;
    if (!journalfile::closeFile(m_fd)) ok = false;
    m_fd = -1;
    m_guard.reset();
    return ok;
}

// Nothing is removed when the name now holds another file. Depending on kRemovesOpenFiles, the
// file is removed while still open and locked, or only after close.
void TRowJournal::removeAndClose() {
    const bool ours = !m_fileName.isEmpty() && stillAtItsName();
    if (ours && journalfile::kRemovesOpenFiles) journalfile::removeFile(m_fileName);
    close();
    if (ours && !journalfile::kRemovesOpenFiles) journalfile::removeFile(m_fileName);
}

} // namespace km
