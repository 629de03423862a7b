#include "rowjournal.h"

#include "csvexport.h"
#include "logfiles.h"
#include "safefile.h"

#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

namespace {

QString inUse(const QString& path) {
    return QStringLiteral("%1 is being written by another km305 run").arg(path);
}

// The new name on disk too, not only the data behind it.
void syncFolderOf(const QString& path) {
    const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    (void)::fsync(dir);
    ::close(dir);
}

} // namespace

TRowJournal::TRowJournal() = default;
TRowJournal::~TRowJournal() {
    close();
}

bool TRowJournal::lockedElsewhere(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool held = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (!held) ::flock(fd, LOCK_UN);
    }
    ::close(fd);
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
    const QByteArray name = QFile::encodeName(m_fileName);
    // As a save: a file its owner locked is not written, not even by root.
    struct stat old {};
    if (::stat(name.constData(), &old) == 0 &&
        ((old.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, name.constData(), W_OK, AT_EACCESS) != 0))
        return refuse(Failure::Io, QStringLiteral("no permission to write %1: not written").arg(m_fileName),
                      error);
    m_guard = std::make_unique<SignalGuard>();
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (options.createNew) flags |= O_EXCL;
    const int fd = ::open(name.constData(), flags, 0666);
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST) {
            if (lockedElsewhere(m_fileName)) return refuse(Failure::Locked, inUse(m_fileName), error);
            return refuse(Failure::Exists, QStringLiteral("%1 exists already").arg(m_fileName), error);
        }
        return refuse(Failure::Io, QStringLiteral("%1: %2").arg(m_fileName, errnoText(err)), error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(Failure::Io, QStringLiteral("%1: not a regular file").arg(m_fileName), error);
    }
    // Locked before anything is cut: another run's rows are never truncated.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return refuse(Failure::Locked, inUse(m_fileName), error);
        return refuse(Failure::Io, QStringLiteral("%1: %2").arg(m_fileName, errnoText(err)), error);
    }
    if (!options.createNew && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        return refuse(Failure::Io, QStringLiteral("%1: %2").arg(m_fileName, errnoText(err)), error);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_fd = fd;
    m_good = 0;
    m_rows = 0;
    fileIdOf(m_fd, &m_id);
    syncFolderOf(m_fileName);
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
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    int err = 0;
    while (left > 0) {
        const ssize_t n = ::pwrite(m_fd, p, size_t(left), off_t(m_good + (bytes.size() - left)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        p += n;
        left -= n;
    }
    if (err == 0 && m_sinceSync.isValid() && m_sinceSync.elapsed() < m_syncEveryMs) {
        m_good += bytes.size();
        m_unsynced = true;
        return true;
    }
    if (err == 0 && ::fdatasync(m_fd) != 0) err = errno;
    if (err == 0) {
        m_good += bytes.size();
        m_unsynced = false;
        m_sinceSync.start();
        return true;
    }
    // No row cut short stays behind.
    (void)::ftruncate(m_fd, m_good);
    *error = QStringLiteral("%1: %2").arg(m_fileName, errnoText(err));
    shut();
    return false;
}

void TRowJournal::shut() {
    if (m_fd >= 0) ::close(m_fd); // lets go of the lock too
    m_fd = -1;
    m_guard.reset();
}

bool TRowJournal::close() {
    if (m_fd < 0) {
        m_guard.reset();
        return true;
    }
    bool ok = true;
    if (m_unsynced && ::fdatasync(m_fd) != 0) ok = false;
    m_unsynced = false;
    if (::close(m_fd) != 0) ok = false;
    m_fd = -1;
    m_guard.reset();
    return ok;
}

void TRowJournal::removeAndClose() {
    // Unlinked while still locked, so no one finds it without its writer in between.
    if (!m_fileName.isEmpty() && stillAtItsName()) ::unlink(QFile::encodeName(m_fileName).constData());
    close();
}

} // namespace km
