#include "safefile.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

// ---- SafeFile ------------------------------------------------------------------

SafeFile::SafeFile(const QString& path) : m_path(path), m_target(followLinks(path)) {}

SafeFile::~SafeFile() {
    if (m_fd >= 0 || !m_temp.isEmpty()) cancel();
}

bool SafeFile::fail(const QString& what, int err) {
    m_failed = true;
    setErrorString(QStringLiteral("%1: %2").arg(what, errnoText(err)));
    return false;
}

bool SafeFile::open(OpenMode mode) {
    if (isOpen() || (mode & ReadOnly) || !(mode & WriteOnly)) {
        setErrorString(QStringLiteral("a save is opened once, for writing"));
        return false;
    }
    m_failed = false;
    m_end = 0;
    m_old.clear();
    QString why;
    if (!checkRegularTarget(m_target, &why)) {
        setErrorString(why);
        return false;
    }
    const QByteArray target = native(m_target);
    struct stat old {};
    const bool exists = ::stat(target.constData(), &old) == 0;
    const QFileInfo info(m_target);
    const QString dir = info.absolutePath();
    int createErr = 0;
    for (int attempt = 0; attempt < 100 && m_fd < 0; ++attempt) {
        m_temp =
            QDir(dir).filePath(QStringLiteral(".%1.%2.tmp")
                                   .arg(info.fileName())
                                   .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')));
        m_fd = ::open(native(m_temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd < 0) {
            createErr = errno;
            if (createErr != EEXIST) break;
        }
    }
    if (m_fd >= 0) {
        // The new file keeps the old one's permissions.
        if (exists) (void)::fchmod(m_fd, old.st_mode & 07777);
        return QIODevice::open(mode | Unbuffered);
    }
    m_temp.clear();
    const bool folderRefuses = createErr == EACCES || createErr == EPERM || createErr == EROFS;
    if (!exists || !folderRefuses)
        return fail(QStringLiteral("cannot create a file beside %1").arg(m_target), createErr);
    // Written in place: the old bytes are kept to put back if any write fails.
    m_fd = ::open(target.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (m_fd < 0) return fail(m_target, errno);
    struct stat st {};
    if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(m_fd);
        m_fd = -1;
        setErrorString(notRegular(m_target, st.st_mode));
        return false;
    }
    ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
    m_old.resize(qsizetype(st.st_size));
    qint64 got = 0;
    while (got < m_old.size()) {
        const ssize_t n = ::pread(m_fd, m_old.data() + got, size_t(m_old.size() - got), off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(m_fd);
            m_fd = -1;
            return fail(m_target, err);
        }
        got += n;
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

bool SafeFile::restoreOld() {
    int err = 0;
    const bool ok =
        writeAll(m_fd, m_old.constData(), m_old.size(), 0, &err) && ::ftruncate(m_fd, m_old.size()) == 0;
    m_old.clear();
    return ok;
}

void SafeFile::discard() {
    if (m_fd >= 0) {
        if (m_temp.isEmpty() && (m_end > 0 || m_failed)) restoreOld();
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temp.isEmpty()) ::unlink(native(m_temp).constData());
    m_temp.clear();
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
    auto give_up = [this](int err) {
        if (err) fail(m_target, err);
        cancel();
        return false;
    };
    if (m_failed) return give_up(0);
    if (m_temp.isEmpty() && ::ftruncate(m_fd, m_end) != 0) return give_up(errno);
    if (::fdatasync(m_fd) != 0) return give_up(errno);
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0) {
        const int err = errno;
        if (m_temp.isEmpty()) m_fd = ::open(native(m_target).constData(), O_RDWR | O_CLOEXEC);
        return give_up(err);
    }
    QIODevice::close();
    m_old.clear();
    if (m_temp.isEmpty()) return true;
    const QByteArray temp = native(m_temp);
    if (::rename(temp.constData(), native(m_target).constData()) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        m_temp.clear();
        return fail(m_target, err);
    }
    m_temp.clear();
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
