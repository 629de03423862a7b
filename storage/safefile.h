// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Saving without losing the old file. The new contents go to a short hidden temporary
// (".km305-<random>.tmp", created exclusively) beside the target; every write is checked and
// the temporary is synced and renamed over the target, keeping the old file's mode, and its
// owner and group where the process may set them. Refused with a one-line reason before
// anything is written: a target that is not a regular file, an existing one the process may
// not write or nobody may write (no write bit: root does not replace a file its owner
// locked), a folder that allows no new file (never written in place: an interruption there
// would mix old and new). While open it holds a SignalGuard, so neither a file-size limit nor
// SIGINT, SIGTERM or SIGHUP at their default leave anything but the old file, whole. A
// symbolic link is followed and its target is what gets replaced.

#include "signalguard.h"
#include "systemerror.h"

#include <QFile>
#include <QIODevice>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace km {

class SafeFile : public QIODevice {
public:
    explicit SafeFile(const QString& path);
    ~SafeFile() override; // an uncommitted save leaves the old file as it was

    // WriteOnly only. False (with errorString()) when the target cannot be replaced.
    bool open(OpenMode mode) override;
    // True when every byte is on disk in place of the old file.
    bool commit();
    // Asked after the last byte is on disk, just before the old file is replaced: a non-empty
    // answer (why) drops the save instead, the old file left as it is.
    void setReplaceCheck(std::function<QString()> check) { m_replaceCheck = std::move(check); }
    // Drops what was written; the old file stays.
    void cancel();

    bool isSequential() const override { return false; }
    bool seek(qint64 pos) override;
    qint64 size() const override { return m_end; }

    // The file that is (or would be) replaced: the path with its symbolic links followed.
    QString target() const { return m_target; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 len) override;

private:
    bool fail(const QString& what, int err);
    bool refuse(const QString& why);
    void discard();
    // Makes the temporary beside the target in dir: 0, or errno's reason it could not.
    int createTemp(const QString& dir);

    QString m_path;
    QString m_target;
    QString m_temp;
    int m_fd = -1;
    bool m_failed = false;
    qint64 m_end = 0;                   // end of the data written
    std::optional<SignalGuard> m_guard; // while open
    std::function<QString()> m_replaceCheck;
};

// symlinks followed (also a dangling one, to where it points).
QString followLinks(const QString& path);

// Whether path may be written as a file: a regular file, or nothing yet. FIFOs, devices,
// sockets and directories are refused with a one-line reason.
bool checkRegularTarget(const QString& path, QString* error);

// Opens a regular file without ever blocking on a FIFO or a device. mode: ReadOnly, or
// WriteOnly with Truncate or Append; the file is created when it does not exist.
bool openRegular(QFile& file, QIODevice::OpenMode mode, QString* error);

// Writes all of bytes at the file's position, retrying short writes; false with errno's
// reason (after name) when any byte could not be written.
bool writeFully(QFile& file, QByteArrayView bytes, const QString& name, QString* error);

// The save temporaries (".km305-*.tmp") in folder that no save holds: left by one that was
// killed mid-write.
QStringList leftoverTemporaries(const QString& folder);

// The identity of an open file and of a path, to notice a file replaced or removed under us.
struct FileId {
    std::uint64_t dev = 0; // device and inode; on Windows the volume serial and the file index
    std::uint64_t ino = 0;
    bool operator==(const FileId&) const = default;
};
bool fileIdOf(int fd, FileId* id);
bool fileIdOf(const QString& path, FileId* id);

} // namespace km
