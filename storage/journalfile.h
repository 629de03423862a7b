// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The few calls a row journal makes on its file, one set per platform
// (journalfile_posix.cpp: flock and fdatasync; journalfile_win.cpp: the CRT's descriptors
// by wide names, a byte-range lock past any end of file so readers still read every row,
// _commit). Errors are errno values; 0 is success.

#include <QString>
#include <QtGlobal>

namespace km::journalfile {

enum class OpenFailure { None, Exists, Locked, Io };

struct Opened {
    int fd = -1;
    OpenFailure failure = OpenFailure::None;
    QString error; // the reason, for Io
};

// Whether another process holds path's journal lock.
bool lockedElsewhere(const QString& path);
// Takes path's journal lock on the file itself without writing it (a file a run replaces at its
// end), so that no other run reaches it by any name: a descriptor to release, or -1 (*held when
// another open holds the lock; otherwise the file could not be opened and is left unlocked).
int holdLock(const QString& path, bool* held);
void releaseLock(int fd);
// The name by which another process holding path's lock opened the file, where the system
// tells (Linux: /proc/locks and the holder's open files); empty otherwise.
QString lockHolderName(const QString& path);
// Whether an existing file at path may not be written (its owner locked it): saves leave it alone.
bool writeRefused(const QString& path);
// Creates or opens path (O_EXCL-like with createNew), a regular file only, takes the journal
// lock and only then (unless createNew) empties it: another run's rows are never cut.
Opened openLocked(const QString& path, bool createNew);
// A descriptor that reads the file writeFd writes (opened by path), kept while the file is
// removed or replaced: the rows written stay readable to the end of the run. -1 when it cannot.
int openReader(int writeFd, const QString& path);
// Reads up to len bytes at offset: the count read (0 at the end), or -1 (errno).
qint64 readAt(int fd, char* data, qint64 len, qint64 offset);
// Writes all of len bytes at offset.
int writeAt(int fd, const char* data, qint64 len, qint64 offset);
// Hands the data written to the disk.
int syncData(int fd);
// Cuts the file back to size bytes.
void truncateTo(int fd, qint64 size);
// Closes the file, letting go of the lock; false when the system reports a failure.
bool closeFile(int fd);
// The new name on disk too, where the system keeps folder entries apart from the data.
void syncFolderOf(const QString& path);
// Removes the file at path.
void removeFile(const QString& path);
// Whether an open file can be removed: then the journal removes its file while it still holds
// the lock, so no one finds the file without its writer in between; otherwise after closing.
#ifdef Q_OS_WIN
inline constexpr bool kRemovesOpenFiles = false;
#else
inline constexpr bool kRemovesOpenFiles = true;
#endif

} // namespace km::journalfile
