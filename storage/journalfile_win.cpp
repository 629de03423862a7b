// SPDX-License-Identifier: GPL-3.0-or-later
#include "journalfile.h"

#include "safefile.h"

#include <QDir>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <string>

namespace km::journalfile {

namespace {

// Backslash-separated wide string for the _w and W calls, so names outside the local code page
// survive.
std::wstring wide(const QString& path) {
    return QDir::toNativeSeparators(path).toStdWString();
}

// The one byte no file reaches: locking it excludes other writers without fencing off any row.
constexpr DWORD kLockLow = 0xFFFFFFFE, kLockHigh = 0x7FFFFFFF;

// False with *held when another open of the file holds the lock.
bool lockFile(int fd, bool* held) {
    // The range is given through the OVERLAPPED offset: the single byte at kLockHigh:kLockLow.
    // Rows never reach that byte, so readers are not blocked by the lock.
    OVERLAPPED at{};
    at.Offset = kLockLow;
    at.OffsetHigh = kLockHigh;
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    // FAIL_IMMEDIATELY returns at once with ERROR_LOCK_VIOLATION instead of waiting for the
    // holder. Any other error sets *held false.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
    *held = GetLastError() == ERROR_LOCK_VIOLATION;
    return false;
}

void unlockFile(int fd) {
    // Unlocks exactly the byte lockFile locked; UnlockFile releases only a range that matches the
    // locked one.
    UnlockFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), kLockLow, kLockHigh, 1, 0);
}

Opened io(const QString& path, int err) {
    return {-1, OpenFailure::Io, QStringLiteral("%1: %2").arg(path, errnoText(err))};
}

} // namespace

bool lockedElsewhere(const QString& path) {
    // A file that cannot be opened, or is not a regular file, counts as not locked.
    const int fd = _wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return false;
    struct _stat64 st {};
    bool held = false;
    if (_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG) {
        // A probe lock that succeeds is released at once. Only a lock violation reports another
        // holder.
        if (lockFile(fd, &held)) unlockFile(fd);
    }
    _close(fd);
    return held;
}

int holdLock(const QString& path, bool* held) {
    *held = false;
    const int fd = _wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return -1;
    struct _stat64 st {};
    // On success the lock stays with this descriptor until releaseLock. *held becomes true only
    // when the lock itself was the obstacle.
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG || !lockFile(fd, held)) {
        _close(fd);
        return -1;
    }
    return fd;
}

void releaseLock(int fd) {
    if (fd < 0) return;
    // Unlocked explicitly before _close, because Windows may release the locks of a closed handle
    // only some time later.
    unlockFile(fd);
    _close(fd);
}

// No holder is looked up on Windows, so callers always get an empty name.
QString lockHolderName(const QString&) {
    return {};
}

bool writeRefused(const QString& path) {
    // As a save: a file with the read-only attribute is not written.
    const DWORD attributes = GetFileAttributesW(wide(path).c_str());
    // A missing file is not refused. Only the read-only attribute counts here, not access lists.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

Opened openLocked(const QString& path, bool createNew) {
    int flags = _O_WRONLY | _O_CREAT | _O_BINARY | _O_NOINHERIT;
    if (createNew) flags |= _O_EXCL;
    const int fd = _wopen(wide(path).c_str(), flags, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        const int err = errno;
        if (err == EEXIST) return {-1, OpenFailure::Exists, {}};
        return io(path, err);
    }
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) {
        _close(fd);
        return {-1, OpenFailure::Io, QStringLiteral("%1: not a regular file").arg(path)};
    }
    bool held = false;
    // A lock failure other than a violation carries no errno, so it is reported with a fixed
    // message.
    if (!lockFile(fd, &held)) {
        _close(fd);
        if (held) return {-1, OpenFailure::Locked, {}};
        return {-1, OpenFailure::Io, QStringLiteral("%1: cannot be locked").arg(path)};
    }
    // The file is opened without _O_TRUNC, so it is emptied only here, after the lock is held.
    if (!createNew && _chsize_s(fd, 0) != 0) {
        const int err = errno;
        _close(fd);
        return io(path, err);
    }
    return {fd, OpenFailure::None, {}};
}

int openReader(int, const QString& path) {
    // An open file is never removed or replaced here: its name reaches it.
    return _wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

qint64 readAt(int fd, char* data, qint64 len, qint64 offset) {
    // Seeks and then reads, which moves the descriptor's position. Each call is capped at 2^30
    // bytes so the count fits _read's int result; a short count is left to the caller.
    if (_lseeki64(fd, offset, SEEK_SET) < 0) return -1;
    return _read(fd, data, unsigned(std::min<qint64>(len, 1 << 30)));
}

int writeAt(int fd, const char* data, qint64 len, qint64 offset) {
    if (_lseeki64(fd, offset, SEEK_SET) < 0) return errno;
    while (len > 0) {
        // Writes in chunks of at most 2^30 bytes, continuing from the position the last write
        // reached. A zero-byte write becomes ENOSPC so the loop ends.
        const int n = _write(fd, data, unsigned(std::min<qint64>(len, 1 << 30)));
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        data += n;
        len -= n;
    }
    return 0;
}

int syncData(int fd) {
    return _commit(fd) == 0 ? 0 : errno;
}

void truncateTo(int fd, qint64 size) {
    (void)_chsize_s(fd, size);
}

bool closeFile(int fd) {
    return _close(fd) == 0;
}

void syncFolderOf(const QString&) {
    // Left to the system: the CRT opens no folder to flush.
}

// DeleteFileW's result is ignored, so a failed removal is silent.
void removeFile(const QString& path) {
    DeleteFileW(wide(path).c_str());
}

} // namespace km::journalfile
