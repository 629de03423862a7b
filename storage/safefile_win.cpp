// SPDX-License-Identifier: GPL-3.0-or-later
// SafeFile and the file helpers on Windows. Names are Unicode (the wide calls, never the ANSI
// code page); the temporary is flushed (FlushFileBuffers) and then moved over the target with
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), which replaces it in one
// step and returns only once the move is on disk. A target with the read-only attribute is
// refused as a file locked by its owner is elsewhere.
#include "safefile.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace km {

namespace {

std::wstring wide(const QString& path) {
    return QDir::toNativeSeparators(path).toStdWString();
}

QString windowsText(DWORD code) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString s = text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("error %1").arg(code);
    if (text) LocalFree(text);
    return s;
}

// What a path is, without opening it: 0 when it does not exist, -1 when it cannot be told.
DWORD attributesOf(const QString& path, DWORD* error) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    *error = a == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
    return a;
}

bool writeAt(int fd, const char* data, qint64 len, qint64 offset, int* err) {
    if (_lseeki64(fd, offset, SEEK_SET) < 0) {
        *err = errno;
        return false;
    }
    while (len > 0) {
        const unsigned chunk = unsigned(std::min<qint64>(len, 1 << 30));
        const int n = _write(fd, data, chunk);
        if (n < 0) {
            *err = errno;
            return false;
        }
        if (n == 0) {
            *err = ENOSPC;
            return false;
        }
        data += n;
        len -= n;
    }
    return true;
}

bool idOfHandle(HANDLE h, FileId* id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return false;
    *id = {info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

} // namespace

QString errnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

QString followLinks(const QString& path) {
    QString p = path;
    for (int hops = 0; hops < 40; ++hops) {
        const QFileInfo info(p);
        if (!info.isSymLink()) return p;
        const QString to = info.symLinkTarget();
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
    DWORD err = 0;
    const DWORD a = attributesOf(path, &err);
    if (a == INVALID_FILE_ATTRIBUTES) {
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
        *error = QStringLiteral("%1: %2").arg(path, windowsText(err));
        return false;
    }
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
        *error = QStringLiteral("%1 is a directory, not a regular file").arg(path);
        return false;
    }
    if (a & FILE_ATTRIBUTE_DEVICE) {
        *error = QStringLiteral("%1 is a device, not a regular file").arg(path);
        return false;
    }
    return true;
}

bool openRegular(QFile& file, QIODevice::OpenMode mode, QString* error) {
    const QString path = file.fileName();
    if (!checkRegularTarget(path, error)) return false;
    if (!file.open(mode)) {
        *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool writeFully(QFile& file, QByteArrayView bytes, const QString& name, QString* error) {
    const char* p = bytes.data();
    qsizetype left = bytes.size();
    while (left > 0) {
        const qint64 n = file.write(p, left);
        if (n <= 0) {
            *error = QStringLiteral("%1: %2").arg(name, n < 0 ? file.errorString() : errnoText(ENOSPC));
            return false;
        }
        p += n;
        left -= n;
    }
    return file.flush() || (*error = QStringLiteral("%1: %2").arg(name, file.errorString()), false);
}

bool fileIdOf(int fd, FileId* id) {
    const intptr_t h = _get_osfhandle(fd);
    return h != -1 && idOfHandle(reinterpret_cast<HANDLE>(h), id);
}

bool fileIdOf(const QString& path, FileId* id) {
    HANDLE h = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = idOfHandle(h, id);
    CloseHandle(h);
    return ok;
}

QStringList leftoverTemporaries(const QString& folder) {
    // A save under way holds its temporary open without sharing delete: one that can be opened
    // for deletion is held by nobody.
    QStringList left;
    const QDir dir(folder);
    for (const QString& name : dir.entryList({QStringLiteral(".km305-*.tmp")},
                                             QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        const QString path = dir.filePath(name);
        const HANDLE h = CreateFileW(wide(path).c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        CloseHandle(h);
        left << path;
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
    const QFileInfo info(m_target);
    const QString dir = info.absolutePath();
    const QString folderRefuses =
        QStringLiteral("%1 does not allow a new file beside %2: not saved").arg(dir, info.fileName());
    DWORD err = 0;
    const DWORD a = attributesOf(m_target, &err);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY))
        return refuse(
            QStringLiteral("no permission to write %1 (read-only for everyone): not saved").arg(m_target));
    m_guard.emplace();
    int createErr = EEXIST;
    for (int attempt = 0; attempt < 100 && createErr == EEXIST; ++attempt) {
        m_temp =
            QDir(dir).filePath(QStringLiteral(".km305-%1.tmp")
                                   .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
        // Held before it exists: an interruption never finds it unheld.
        if (!m_guard->removeOnSignal(m_temp.toUtf8())) {
            createErr = EBUSY;
            break;
        }
        m_fd = _wopen(wide(m_temp).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                      _S_IREAD | _S_IWRITE);
        createErr = m_fd < 0 ? errno : 0;
    }
    if (m_fd < 0) {
        m_temp.clear();
        m_guard.reset();
        if (createErr == EACCES || createErr == EPERM || createErr == EROFS) return refuse(folderRefuses);
        if (createErr == EBUSY)
            return refuse(QStringLiteral("%1: more than %2 saves at once: not saved")
                              .arg(m_target, QString::number(SignalGuard::kMaxPaths)));
        return fail(QStringLiteral("cannot create a file beside %1").arg(m_target), createErr);
    }
    SetFileAttributesW(wide(m_temp).c_str(), FILE_ATTRIBUTE_HIDDEN);
    return QIODevice::open(mode | Unbuffered);
}

bool SafeFile::seek(qint64 pos) {
    return m_fd >= 0 && pos >= 0 && QIODevice::seek(pos);
}

qint64 SafeFile::writeData(const char* data, qint64 len) {
    if (m_failed || m_fd < 0) return -1;
    int err = 0;
    const qint64 at = pos();
    if (!writeAt(m_fd, data, len, at, &err)) {
        fail(m_target, err);
        return -1;
    }
    m_end = std::max(m_end, at + len);
    return len;
}

void SafeFile::discard() {
    if (m_fd >= 0) {
        _close(m_fd);
        m_fd = -1;
    }
    if (!m_temp.isEmpty()) {
        SetFileAttributesW(wide(m_temp).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(wide(m_temp).c_str());
    }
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
    auto give_up = [this](int err) {
        if (err) fail(m_target, err);
        cancel();
        return false;
    };
    if (m_failed) return give_up(0);
    if (_commit(m_fd) != 0) return give_up(errno);
    const int fd = m_fd;
    m_fd = -1;
    if (_close(fd) != 0) return give_up(errno);
    QIODevice::close();
    if (m_replaceCheck) {
        if (const QString why = m_replaceCheck(); !why.isEmpty()) {
            discard();
            m_failed = true;
            setErrorString(why);
            return false;
        }
    }
    // The new file is a plain file once it has the target's name.
    SetFileAttributesW(wide(m_temp).c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileExW(wide(m_temp).c_str(), wide(m_target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        discard();
        m_failed = true;
        setErrorString(QStringLiteral("%1: %2").arg(m_target, windowsText(code)));
        return false;
    }
    m_temp.clear();
    m_guard.reset();
    return true;
}

} // namespace km
