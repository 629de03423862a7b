// SPDX-License-Identifier: GPL-3.0-or-later
// The file helpers and the calls of a save on Windows. Names are Unicode (the wide calls, never the ANSI
// code page); the temporary is flushed (FlushFileBuffers) and then moved over the target with
// MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH), which replaces it in one
// step and returns only once the move is on disk. A target with the read-only attribute is
// refused as a file locked by its owner is elsewhere.
#include "safefile.h"

#include "safefilecalls.h"

#include <QDir>
#include <QFileInfo>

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

// What a path is, without opening it: 0 when it does not exist, -1 when it cannot be told.
DWORD attributesOf(const QString& path, DWORD* error) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    *error = a == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
    return a;
}

bool idOfHandle(HANDLE h, FileId* id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return false;
    *id = {info.dwVolumeSerialNumber, (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
}

} // namespace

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
        *error = QStringLiteral("%1: %2").arg(path, windowsErrorText(err));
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

// ---- the calls of a save ----------------------------------------------------------

namespace safefilecalls {

QString replaceRefusal(const QString& target, const QString&, OldFile*) {
    DWORD err = 0;
    const DWORD a = attributesOf(target, &err);
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY))
        return QStringLiteral("no permission to write %1 (read-only for everyone): not saved").arg(target);
    return {};
}

QByteArray guardName(const QString& temp) {
    return temp.toUtf8();
}

int unheldReason(const QByteArray&) {
    return EBUSY;
}

int createTemp(const QString& temp) {
    return _wopen(wide(temp).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

void adoptTemp(int, const QString& temp, const OldFile&) {
    SetFileAttributesW(wide(temp).c_str(), FILE_ATTRIBUTE_HIDDEN);
}

void removeTemp(const QString& temp) {
    SetFileAttributesW(wide(temp).c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(wide(temp).c_str());
}

QString replaceWith(const QString& temp, const QString& target) {
    // The new file is a plain file once it has the target's name.
    SetFileAttributesW(wide(temp).c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!MoveFileExW(wide(temp).c_str(), wide(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return windowsErrorText(GetLastError());
    return {};
}

} // namespace safefilecalls

} // namespace km
