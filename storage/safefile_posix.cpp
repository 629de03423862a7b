// SPDX-License-Identifier: GPL-3.0-or-later
#include "safefile.h"

#include "safefilecalls.h"

#include <QDir>
#include <QFileInfo>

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

// Unlisted kinds fall through to the generic "not a regular file" text.
QString kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return QStringLiteral("a directory");
    if (S_ISFIFO(mode)) return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("a device");
    if (S_ISSOCK(mode)) return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

QString notRegular(const QString& path, mode_t mode) {
    const QString kind = kindOf(mode);
    // Only the fallback text starts with 'n', and it selects the "path: not a regular file" form.
    // A FIFO at x gives "x is a FIFO, not a regular file".
    return kind.startsWith(u'n') ? QStringLiteral("%1: %2").arg(path, kind)
                                 : QStringLiteral("%1 is %2, not a regular file").arg(path, kind);
}

} // namespace

QString followLinks(const QString& path) {
    QString p = path;
    // At most 40 links are followed, so a loop of links ends at the path reached. Resolving stops
    // at the first path that is not a link, including one that does not exist, which is how a
    // dangling link resolves to where it points.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(native(p).constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        // symLinkTarget returns an absolute path, so a relative link resolves against its own
        // folder.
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
        // A missing file is allowed, since the save creates it. Any other stat error refuses with
        // its reason.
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
    // O_NONBLOCK keeps opening a FIFO or device from hanging before the regular-file check. It is
    // cleared before QFile takes the descriptor.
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
    // Truncate is dropped from the mode QFile sees because the file was already emptied above.
    // With AutoCloseHandle, QFile closes fd from here on.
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
        // Writes through the descriptor at its current position, not through QFile. EINTR retries;
        // a zero-byte write becomes ENOSPC.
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

// ---- the calls of a save ----------------------------------------------------------

namespace safefilecalls {

QString replaceRefusal(const QString& target, const QString& folderRefuses, OldFile* old) {
    const QByteArray name = native(target);
    struct stat st {};
    // A target that cannot be stat'ed is not refused, and old keeps its defaults.
    if (::stat(name.constData(), &st) != 0) return {};
    *old = {true, unsigned(st.st_mode), unsigned(st.st_uid), unsigned(st.st_gid)};
    // Root may write anything; a file no one may write was locked by its owner.
    if ((st.st_mode & 0222) == 0)
        return QStringLiteral("no permission to write %1 (read-only for everyone): not saved").arg(target);
    // AT_EACCESS checks against the effective user and group, not the real ones.
    if (::faccessat(AT_FDCWD, name.constData(), W_OK, AT_EACCESS) != 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM)
            return QStringLiteral("no permission to write %1: not saved").arg(target);
        // A read-only file system gets the folder's message, since no temporary could be created
        // there either.
        if (err == EROFS) return folderRefuses;
        return QStringLiteral("%1: %2").arg(target, errnoText(err));
    }
    return {};
}

QByteArray guardName(const QString& temp) {
    return native(temp);
}

int unheldReason(const QByteArray& name) {
    // removeOnSignal refused the name. A name of PATH_MAX bytes or more is reported as too long,
    // anything else as EBUSY.
    return name.size() >= PATH_MAX ? ENAMETOOLONG : EBUSY;
}

int createTemp(const QString& temp) {
    // O_EXCL makes an existing random name fail with EEXIST, which the caller's loop retries. Mode
    // 0666 is narrowed by the umask until adoptTemp sets the old mode.
    return ::open(native(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

void adoptTemp(int fd, const QString&, const OldFile& old) {
    // Held while it is written: a temporary nobody holds was left by a save that never ended.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    if (!old.exists) return;
    // The new file keeps the old one's owner and group where we may set them (a failure leaves
    // ours), then its permissions (a change of owner clears set-id bits).
    struct stat now {};
    // Nothing changes when owner and group already match. If setting both fails, the group alone
    // is tried, with uid_t(-1) leaving the owner as it is. Masking with 07777 then keeps the
    // permission and set-id bits and drops the file-type bits.
    if (::fstat(fd, &now) == 0 && (now.st_uid != old.uid || now.st_gid != old.gid) &&
        ::fchown(fd, uid_t(old.uid), gid_t(old.gid)) != 0)
        (void)::fchown(fd, uid_t(-1), gid_t(old.gid));
    (void)::fchmod(fd, mode_t(old.mode) & 07777);
}

void removeTemp(const QString& temp) {
    ::unlink(native(temp).constData());
}

QString replaceWith(const QString& temp, const QString& target) {
    // The temporary sits in the target's folder, so rename replaces the target within one file
    // system, in a single step.
    if (::rename(native(temp).constData(), native(target).constData()) != 0) return errnoText(errno);
    return {};
}

} // namespace safefilecalls

} // namespace km
