#pragma once
// Saving without losing the old file: the new contents go to a temporary beside the
// target, every write is checked, and the target is replaced only when all of them
// reached the disk. A folder that refuses new files but holds a writable target gets the
// contents written into the target itself, with the old bytes put back if that fails.
// Only regular files (or new ones) are replaced; a symbolic link is followed and its
// target is what gets replaced.

#include <QFile>
#include <QIODevice>
#include <QString>

#include <sys/types.h>

namespace km {

class SafeFile : public QIODevice {
public:
    explicit SafeFile(const QString& path);
    ~SafeFile() override; // an uncommitted save leaves the old file as it was

    // WriteOnly only. False (with errorString()) when the target cannot be replaced.
    bool open(OpenMode mode) override;
    // True when every byte is on disk in place of the old file.
    bool commit();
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
    void discard();
    bool restoreOld();

    QString m_path;
    QString m_target;
    QString m_temp; // empty when writing into the target itself
    int m_fd = -1;
    bool m_failed = false;
    qint64 m_end = 0; // end of the data written
    QByteArray m_old; // direct writes: the old contents, put back on failure
};

// errno's reason ("No space left on device").
QString errnoText(int err);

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

// The identity of an open file and of a path, to notice a file replaced or removed under us.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};
bool fileIdOf(int fd, FileId* id);
bool fileIdOf(const QString& path, FileId* id);

} // namespace km
