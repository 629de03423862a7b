// TRowJournal on Windows: the CRT's descriptors opened by wide names, the lock a byte-range
// lock far past any end of file (so readers still read every row), data flushed with _commit.
#include "rowjournal.h"

#include "csvexport.h"
#include "logfiles.h"
#include "safefile.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace km {

namespace {

QString inUse(const QString& path) {
    return QStringLiteral("%1 is being written by another km305 run").arg(path);
}

std::wstring wide(const QString& path) {
    return QDir::toNativeSeparators(path).toStdWString();
}

// The one byte no file reaches: locking it excludes other writers without fencing off any row.
constexpr DWORD kLockLow = 0xFFFFFFFE, kLockHigh = 0x7FFFFFFF;

// False with *held when another open of the file holds the lock.
bool lockFile(int fd, bool* held) {
    OVERLAPPED at{};
    at.Offset = kLockLow;
    at.OffsetHigh = kLockHigh;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    *held = GetLastError() == ERROR_LOCK_VIOLATION;
    return false;
}

void unlockFile(int fd) {
    UnlockFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), kLockLow, kLockHigh, 1, 0);
}

bool writeAt(int fd, const char* p, qsizetype left, qint64 offset, int* err) {
    if (_lseeki64(fd, offset, SEEK_SET) < 0) {
        *err = errno;
        return false;
    }
    while (left > 0) {
        const int n = _write(fd, p, unsigned(std::min<qsizetype>(left, 1 << 30)));
        if (n <= 0) {
            *err = n < 0 ? errno : ENOSPC;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

} // namespace

TRowJournal::TRowJournal() = default;
TRowJournal::~TRowJournal() {
    close();
}

bool TRowJournal::lockedElsewhere(const QString& path) {
    const int fd = _wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return false;
    struct _stat64 st {};
    bool held = false;
    if (_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG) {
        if (lockFile(fd, &held)) unlockFile(fd);
    }
    _close(fd);
    return held;
}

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

bool TRowJournal::open(const QString& path, const QStringList& titles, const JournalOpenOptions& options,
                       QString* error) {
    close();
    m_failure = Failure::None;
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
    const std::wstring name = wide(m_fileName);
    // As a save: a file with the read-only attribute is not written.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return refuse(Failure::Io, QStringLiteral("no permission to write %1: not written").arg(m_fileName),
                      error);
    m_guard = std::make_unique<SignalGuard>();
    int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT;
    if (options.createNew) flags |= _O_EXCL;
    const int fd = _wopen(name.c_str(), flags, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST) {
            if (lockedElsewhere(m_fileName)) return refuse(Failure::Locked, inUse(m_fileName), error);
            return refuse(Failure::Exists, QStringLiteral("%1 exists already").arg(m_fileName), error);
        }
        return refuse(Failure::Io, QStringLiteral("%1: %2").arg(m_fileName, errnoText(err)), error);
    }
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
        return refuse(Failure::Io, QStringLiteral("%1: not a regular file").arg(m_fileName), error);
    }
    // Locked before anything is cut: another run's rows are never truncated.
    bool held = false;
    if (!lockFile(fd, &held)) {
        _close(fd);
        if (held) return refuse(Failure::Locked, inUse(m_fileName), error);
        return refuse(Failure::Io, QStringLiteral("%1: cannot be locked").arg(m_fileName), error);
    }
    if (!options.createNew && _chsize_s(fd, 0) != 0) {
        const int err = errno;
        _close(fd);
        return refuse(Failure::Io, QStringLiteral("%1: %2").arg(m_fileName, errnoText(err)), error);
    }
    m_fd = fd;
    m_good = 0;
    m_rows = 0;
    fileIdOf(m_fd, &m_id);
    QByteArray header;
    if (m_csvFormat) {
        if (m_csvOptions.byteOrderMark) header = "\xEF\xBB\xBF";
        header += csvHeaderLine(m_csvOptions);
    } else {
        header = TextLogHeader(titles) + "\r\n";
    }
    m_sinceSync.invalidate();
    if (!writeLine(header, error)) {
        m_failure = Failure::Io;
        return false;
    }
    m_sinceSync.invalidate(); // the first row is synced too
    return true;
}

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

bool TRowJournal::append(const TReadingTable& t, qsizetype row, QString* error) {
    if (!isOpen()) {
        *error = QStringLiteral("the journal is closed");
        return false;
    }
    if (!stillOurs(error)) return false;
    QByteArray line;
    if (m_csvFormat) {
        line = csvLine(csvRowFromModel(t, int(row)), m_csvOptions);
    } else {
        AppendTextLogRow(line, t, row);
        line += "\r\n";
    }
    if (!writeLine(line, error)) return false;
    ++m_rows;
    return true;
}

bool TRowJournal::writeLine(const QByteArray& bytes, QString* error) {
    int err = 0;
    writeAt(m_fd, bytes.constData(), bytes.size(), m_good, &err);
    if (err == 0 && m_sinceSync.isValid() && m_sinceSync.elapsed() < m_syncEveryMs) {
        m_good += bytes.size();
        m_unsynced = true;
        return true;
    }
    if (err == 0 && _commit(m_fd) != 0) err = errno;
    if (err == 0) {
        m_good += bytes.size();
        m_unsynced = false;
        m_sinceSync.start();
        return true;
    }
    // No row cut short stays behind.
    (void)_chsize_s(m_fd, m_good);
    *error = QStringLiteral("%1: %2").arg(m_fileName, errnoText(err));
    shut();
    return false;
}

void TRowJournal::shut() {
    if (m_fd >= 0) _close(m_fd); // lets go of the lock too
    m_fd = -1;
    m_guard.reset();
}

bool TRowJournal::close() {
    if (m_fd < 0) {
        m_guard.reset();
        return true;
    }
    bool ok = true;
    if (m_unsynced && _commit(m_fd) != 0) ok = false;
    m_unsynced = false;
    if (_close(m_fd) != 0) ok = false;
    m_fd = -1;
    m_guard.reset();
    return ok;
}

void TRowJournal::removeAndClose() {
    // An open file cannot be deleted here: closed first, so another run may take it in between.
    const bool ours = !m_fileName.isEmpty() && stillAtItsName();
    close();
    if (ours) DeleteFileW(wide(m_fileName).c_str());
}

} // namespace km
