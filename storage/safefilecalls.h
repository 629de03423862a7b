// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The calls a save makes that differ by platform, one set each (safefile_posix.cpp: stat,
// faccessat, flock, fchown/fchmod, rename; safefile_win.cpp: wide names, file attributes,
// MoveFileExW). The steps of a save are in safefile.cpp, once; the descriptor's writes, sync
// and close are the journal's (journalfile.h).

#include <QByteArray>
#include <QString>

namespace km::safefilecalls {

// What the new file takes over from the one it replaces (where the platform keeps it).
struct OldFile {
    bool exists = false;
    unsigned mode = 0;
    unsigned uid = 0;
    unsigned gid = 0;
};

// Why an existing target may not be replaced, or empty when it may (or there is none);
// folderRefuses is the reason for a file system that takes no writes. *old: what the new file keeps.
QString replaceRefusal(const QString& target, const QString& folderRefuses, OldFile* old);
// The temporary's name as the signal guard removes it.
QByteArray guardName(const QString& temp);
// Why the signal guard would not hold name, as an errno value.
int unheldReason(const QByteArray& name);
// Creates the temporary, failing when it exists: a descriptor, or -1 with errno set.
int createTemp(const QString& temp);
// Marks the new temporary as a save's under way and gives it what it keeps of the old file.
void adoptTemp(int fd, const QString& temp, const OldFile& old);
// Removes a closed temporary.
void removeTemp(const QString& temp);
// Moves the closed temporary over target in one step: empty, or why not.
QString replaceWith(const QString& temp, const QString& target);

} // namespace km::safefilecalls
