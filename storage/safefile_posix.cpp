// SPDX-License-Identifier: GPL-3.0-or-later
#include "safefile.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km {

namespace {

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

QString kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return QStringLiteral("a directory");
    if (S_ISFIFO(mode)) return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("a device");
    if (S_ISSOCK(mode)) return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

QString notRegular(const QString& path, mode_t mode) {
    const QString kind = kindOf(mode);
    return kind.startsWith(u'n') ? QStringLiteral("%1: %2").arg(path, kind)
                                 : QStringLiteral("%1 is %2, not a regular file").arg(path, kind);
}

bool writeAll(int fd, const char* data, qint64 len, qint64 offset, int* err) {
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(len), off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        if (n == 0) {
            *err = ENOSPC;
            return false;
        }
        data += n;
        len -= n;
        offset += n;
    }
    return true;
}

} // namespace

QString errnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

QString followLinks(const QString& path) {
    QString p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(native(p).constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        const QString to = QFileInfo(p).symLinkTarget();
        if (to.isEmpty()) return p;
        p = to;
    }
    return p;
}

bool checkRegularTarget(const QString& path, QString* error) {
    if (path.isEmpty()) {
        *error = QStringLiteral("no file name");
        return false;
    }
    struct stat st {};
    if (::stat(native(path).constData(), &st) != 0) {
        if (errno == ENOENT) return true;
        *error = QStringLiteral("%1: %2").arg(path, errnoText(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = notRegular(path, st.st_mode);
        return false;
    }
    return true;
}

bool openRegular(QFile& file, QIODevice::OpenMode mode, QString* error) {
    const QString path = file.fileName();
    if (!checkRegularTarget(path, error)) return false;
    const bool write = mode & QIODevice::WriteOnly;
    int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    flags |= write ? (O_WRONLY | O_CREAT) : O_RDONLY;
    if (mode & QIODevice::Append) flags |= O_APPEND;
    const int fd = ::open(native(path).constData(), flags, 0666);
    if (fd < 0) {
        *error = QStringLiteral("%1: %2").arg(path, errnoText(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = notRegular(path, st.st_mode);
        ::close(fd);
        return false;
    }
    // Truncated only once it is known to be a regular file.
    if (write && (mode & QIODevice::Truncate) && ::ftruncate(fd, 0) != 0) {
        *error = QStringLiteral("%1: %2").arg(path, errnoText(errno));
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!file.open(fd, mode & ~QIODevice::Truncate, QFileDevice::AutoCloseHandle)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        ::close(fd);
        return false;
    }
    return true;
}

bool writeFully(QFile& file, QByteArrayView bytes, const QString& name, QString* error) {
    const char* p = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(file.handle(), p, size_t(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = QStringLiteral("%1: %2").arg(name, errnoText(n < 0 ? errno : ENOSPC));
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

bool fileIdOf(int fd, FileId* id) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

bool fileIdOf(const QString& path, FileId* id) {
    struct stat st {};
    if (::stat(native(path).constData(), &st) != 0) return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

QStringList leftoverTemporaries(const QString& folder) {
    QStringList left;
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral(".km305-*.tmp")},
                                             QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name)) {
        const QString path = dir.filePath(name);
        const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) continue;
        struct stat st {};
        // A save under way holds its temporary.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) left << path;
        ::close(fd);
    }
    return left;
}

// ---- SafeFile ------------------------------------------------------------------

SafeFile::SafeFile(const QString& path) : m_path(path), m_target(followLinks(path)) {}

SafeFile::~SafeFile() {
    if (m_fd >= 0 || !m_temp.isEmpty()) cancel();
}

bool SafeFile::fail(const QString& what, int err) {
    return refuse(QStringLiteral("%1: %2").arg(what, errnoText(err)));
}

bool SafeFile::refuse(const QString& why) {
    m_failed = true;
    setErrorString(why);
    return false;
}

bool SafeFile::open(OpenMode mode) {
    if (isOpen() || (mode & ReadOnly) || !(mode & WriteOnly)) {
        setErrorString(QStringLiteral("a save is opened once, for writing"));
        return false;
    }
    m_failed = false;
    m_end = 0;
    QString why;
    if (!checkRegularTarget(m_target, &why)) return refuse(why);
    const QByteArray target = native(m_target);
    const QFileInfo info(m_target);
    const QString dir = info.absolutePath();
    const QString folderRefuses =
        QStringLiteral("%1 does not allow a new file beside %2: not saved").arg(dir, info.fileName());
    struct stat old {};
    const bool exists = ::stat(target.constData(), &old) == 0;
    if (exists) {
        // Root may write anything; a file no one may write was locked by its owner.
        if ((old.st_mode & 0222) == 0)
            return refuse(QStringLiteral("no permission to write %1 (read-only for everyone): not saved")
                              .arg(m_target));
        if (::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0) {
            const int err = errno;
            if (err == EACCES || err == EPERM)
                return refuse(QStringLiteral("no permission to write %1: not saved").arg(m_target));
            if (err == EROFS) return refuse(folderRefuses);
            return fail(m_target, err);
        }
    }
    m_guard.emplace();
    int createErr = EEXIST;
    for (int attempt = 0; attempt < 100 && createErr == EEXIST; ++attempt) {
        // Short, so a name near the 255-byte limit still has a temporary beside it.
        m_temp =
            QDir(dir).filePath(QStringLiteral(".km305-%1.tmp")
                                   .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
        const QByteArray temp = native(m_temp);
        // Held before it exists: an interruption never finds it unheld.
        if (!m_guard->removeOnSignal(temp)) {
            createErr = temp.size() >= PATH_MAX ? ENAMETOOLONG : EBUSY;
            break;
        }
        m_fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        createErr = m_fd < 0 ? errno : 0;
    }
    // Held while it is written: a temporary nobody holds was left by a save that never ended.
    if (m_fd >= 0) (void)::flock(m_fd, LOCK_EX | LOCK_NB);
    if (m_fd < 0) {
        m_temp.clear();
        m_guard.reset();
        if (createErr == EACCES || createErr == EPERM || createErr == EROFS) return refuse(folderRefuses);
        if (createErr == EBUSY)
            return refuse(QStringLiteral("%1: more than %2 saves at once: not saved")
                              .arg(m_target, QString::number(SignalGuard::kMaxPaths)));
        return fail(QStringLiteral("cannot create a file beside %1").arg(m_target), createErr);
    }
    if (exists) {
        // The new file keeps the old one's owner and group where we may set them (a
        // failure leaves ours), then its permissions (a change of owner clears set-id bits).
        struct stat now {};
        if (::fstat(m_fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
            ::fchown(m_fd, old.st_uid, old.st_gid) != 0)
            (void)::fchown(m_fd, uid_t(-1), old.st_gid);
        (void)::fchmod(m_fd, old.st_mode & 07777);
    }
    return QIODevice::open(mode | Unbuffered);
}

bool SafeFile::seek(qint64 pos) {
    return m_fd >= 0 && pos >= 0 && QIODevice::seek(pos);
}

qint64 SafeFile::writeData(const char* data, qint64 len) {
    if (m_failed || m_fd < 0) return -1;
    int err = 0;
    const qint64 at = pos();
    if (!writeAll(m_fd, data, len, at, &err)) {
        fail(m_target, err);
        return -1;
    }
    m_end = std::max(m_end, at + len);
    return len;
}

void SafeFile::discard() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temp.isEmpty()) ::unlink(native(m_temp).constData());
    m_temp.clear();
    m_guard.reset();
}

void SafeFile::cancel() {
    discard();
    if (isOpen()) QIODevice::close();
}

bool SafeFile::commit() {
    if (m_fd < 0) {
        setErrorString(QStringLiteral("%1: not open").arg(m_target));
        return false;
    }
    auto giveUp = [this](int err) {
        if (err) fail(m_target, err);
        cancel();
        return false;
    };
    if (m_failed) return giveUp(0);
    if (::fdatasync(m_fd) != 0) return giveUp(errno);
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) return giveUp(errno);
    QIODevice::close();
    if (m_replaceCheck) {
        if (const QString why = m_replaceCheck(); !why.isEmpty()) {
            discard();
            return refuse(why);
        }
    }
    if (::rename(native(m_temp).constData(), native(m_target).constData()) != 0) {
        const int err = errno;
        discard();
        return fail(m_target, err);
    }
    m_temp.clear();
    m_guard.reset();
    // The rename itself on disk too.
    const int dirFd =
        ::open(native(QFileInfo(m_target).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace km
