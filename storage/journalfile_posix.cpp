// SPDX-License-Identifier: GPL-3.0-or-later
#include "journalfile.h"

#include "safefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace km::journalfile {

namespace {

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

Opened io(const QString& path, int err) {
    return {-1, OpenFailure::Io, QStringLiteral("%1: %2").arg(path, errnoText(err))};
}

} // namespace

bool lockedElsewhere(const QString& path) {
    // Opened read-only and non-blocking, so a FIFO or device at path cannot hang the probe. A path
    // that cannot be opened counts as not locked.
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    bool held = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A non-blocking exclusive flock that fails with EWOULDBLOCK means another open holds the
        // lock. If the flock succeeds, it is released at once, so the probe never keeps it. Any
        // other error counts as not held.
        held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (!held) ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return held;
}

// Does the same probe as lockedElsewhere but keeps the lock when it gets it. The descriptor stays
// open until releaseLock, because closing it is what drops the flock.
int holdLock(const QString& path, bool* held) {
    *held = false;
    const int fd = ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    int rc;
    // Retried while a signal interrupts it, so EINTR is never taken for a lock held elsewhere.
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    // Only EWOULDBLOCK reports the lock as held by another open. Any other error leaves *held
    // false.
    if (rc != 0) {
        *held = errno == EWOULDBLOCK;
        ::close(fd);
        return -1;
    }
    return fd;
}

void releaseLock(int fd) {
    // Closing the descriptor lets go of its flock. A -1 from a failed holdLock is ignored.
    if (fd >= 0) ::close(fd);
}

QString lockHolderName(const QString& path) {
#ifdef __linux__
    struct stat target {};
    if (::stat(native(path).constData(), &target) != 0) return {};
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) return {};
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF": the device in hex, the inode in decimal.
    const QByteArray id = QByteArray::number(major(target.st_dev), 16).rightJustified(2, '0') + ':' +
                          QByteArray::number(minor(target.st_dev), 16).rightJustified(2, '0') + ':' +
                          QByteArray::number(quint64(target.st_ino));
    // After simplified(), field 1 is the lock kind, 4 the holder's pid and 5 the device:inode id,
    // as in the example above. Short lines and other lock kinds are skipped.
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 6 || f[1] != "FLOCK" || f[5] != id) continue;
        const QString fds = QStringLiteral("/proc/%1/fd").arg(QString::fromLatin1(f[4]));
        for (const QString& entry : QDir(fds).entryList(QDir::Files | QDir::System)) {
            const QString link = fds + u'/' + entry;
            struct stat st {};
            // stat follows the fd link to the open file itself, so a match on device and inode
            // finds it even after its name changed. The first matching link's target is returned.
            if (::stat(native(link).constData(), &st) == 0 && st.st_dev == target.st_dev &&
                st.st_ino == target.st_ino)
                return QFileInfo(link).symLinkTarget();
        }
    }
#else
    (void)path;
#endif
    return {};
}

bool writeRefused(const QString& path) {
    // As a save: a file its owner locked is not written, not even by root.
    const QByteArray name = native(path);
    struct stat old {};
    // True only for an existing file that either has no write bit for anyone (refused even for
    // root) or that the effective user may not write. A path that cannot be stat'ed is not
    // refused.
    return ::stat(name.constData(), &old) == 0 &&
           ((old.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, name.constData(), W_OK, AT_EACCESS) != 0);
}

Opened openLocked(const QString& path, bool createNew) {
    // O_NONBLOCK keeps open from hanging on a FIFO before the regular-file check. It is cleared
    // again once the file is locked, so later writes block normally.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (createNew) flags |= O_EXCL;
    const int fd = ::open(native(path).constData(), flags, 0666);
    if (fd < 0) {
        const int err = errno;
        // EEXIST only arises from createNew's O_EXCL. It is reported as Exists, with no message,
        // rather than as Io.
        if (err == EEXIST) return {-1, OpenFailure::Exists, {}};
        return io(path, err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {-1, OpenFailure::Io, QStringLiteral("%1: not a regular file").arg(path)};
    }
    // The lock is taken before any truncation, so a file another run holds fails here as Locked
    // with its rows intact.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return {-1, OpenFailure::Locked, {}};
        return io(path, err);
    }
    // Emptied only now, with the lock held. A file just made with createNew is already empty.
    if (!createNew && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        return io(path, err);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {fd, OpenFailure::None, {}};
}

int openReader(int writeFd, const QString& path) {
    // The very file written, also when another has taken its name meanwhile (Linux).
    const int fd = ::open(QByteArray("/proc/self/fd/" + QByteArray::number(writeFd)).constData(),
                          O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return fd;
    // Where /proc/self/fd cannot be opened, the name is opened instead, reaching whatever file has
    // that name at this moment.
    return ::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

qint64 readAt(int fd, char* data, qint64 len, qint64 offset) {
    for (;;) {
        // pread leaves the descriptor's shared offset alone. An interrupted read is retried; other
        // errors return -1 with errno set.
        const ssize_t n = ::pread(fd, data, size_t(len), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        return qint64(n);
    }
}

int writeAt(int fd, const char* data, qint64 len, qint64 offset) {
    // Loops over short writes, advancing data, len and offset together. A write of zero bytes is
    // reported as ENOSPC so the loop cannot spin.
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(len), off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        data += n;
        len -= n;
        offset += n;
    }
    return 0;
}

int syncData(int fd) {
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

// Any failure is dropped; the caller gets no error.
void truncateTo(int fd, qint64 size) {
    (void)::ftruncate(fd, off_t(size));
}

bool closeFile(int fd) {
    return ::close(fd) == 0;
}

// fsync on the directory makes a new or renamed entry durable. A folder that cannot be opened is
// skipped silently.
void syncFolderOf(const QString& path) {
    const int dir =
        ::open(native(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    (void)::fsync(dir);
    ::close(dir);
}

// unlink's result is ignored. Descriptors already open keep reading the removed file.
void removeFile(const QString& path) {
    ::unlink(native(path).constData());
}

} // namespace km::journalfile
