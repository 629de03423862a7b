// SPDX-License-Identifier: GPL-3.0-or-later
// The steps of a save, once for every platform; the calls that differ are in safefilecalls.h
// (safefile_posix.cpp, safefile_win.cpp) and journalfile.h.
#include "safefile.h"

#include "journalfile.h"
#include "safefilecalls.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace km {

// strerror's text decoded from the local 8-bit encoding; it forms the reason part of the one-line
// messages.
QString errnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// The links are followed once, here: the save replaces the file they led to at construction, not
// wherever they point later.
SafeFile::SafeFile(const QString& path) : m_path(path), m_target(followLinks(path)) {}

SafeFile::~SafeFile() {
    // An open temporary or a remembered temporary name means the save never committed. cancel
    // closes and removes it, so the old file is left as it was.
    if (m_fd >= 0 || !m_temp.isEmpty()) cancel();
}

bool SafeFile::fail(const QString& what, int err) {
    return refuse(QStringLiteral("%1: %2").arg(what, errnoText(err)));
}

bool SafeFile::refuse(const QString& why) {
    // Once set, m_failed makes every later writeData return -1 and makes commit give up.
    m_failed = true;
    setErrorString(why);
    return false;
}

bool SafeFile::open(OpenMode mode) {
    // One open per object, and only for writing; any mode that includes ReadOnly is refused.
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
    safefilecalls::OldFile old;
    // The old file's write checks run before anything is created. old collects its mode, owner and
    // group for adoptTemp.
    if (why = safefilecalls::replaceRefusal(m_target, folderRefuses, &old); !why.isEmpty())
        return refuse(why);
    // The guard exists before the first temporary name is made, so createTemp can register each
    // name before creating it.
    m_guard.emplace();
    const int createErr = createTemp(dir);
    if (m_fd < 0) {
        m_temp.clear();
        m_guard.reset();
        if (createErr == EACCES || createErr == EPERM || createErr == EROFS) return refuse(folderRefuses);
        // EBUSY comes from unheldReason when the guard could not take another name, so the message
        // reports the guard's limit.
        if (createErr == EBUSY)
            return refuse(QStringLiteral("%1: more than %2 saves at once: not saved")
                              .arg(m_target, QString::number(SignalGuard::kMaxPaths)));
        return fail(QStringLiteral("cannot create a file beside %1").arg(m_target), createErr);
    }
    // Only now does the temporary take the old file's owner, group and mode.
    safefilecalls::adoptTemp(m_fd, m_temp, old);
    return QIODevice::open(mode | Unbuffered);
}

int SafeFile::createTemp(const QString& dir) {
    int err = EEXIST;
    // Tries up to 100 random names, moving on only while creation fails with EEXIST. Any other
    // error ends the loop and is returned.
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        // Short, so a name near the 255-byte limit still has a temporary beside it.
        m_temp =
            QDir(dir).filePath(QStringLiteral(".km305-%1.tmp")
                                   .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
        const QByteArray guarded = safefilecalls::guardName(m_temp);
        // Held before it exists: an interruption never finds it unheld.
        if (!m_guard->removeOnSignal(guarded)) return safefilecalls::unheldReason(guarded);
        m_fd = safefilecalls::createTemp(m_temp);
        err = m_fd < 0 ? errno : 0;
    }
    return err;
}

bool SafeFile::seek(qint64 pos) {
    // Only while the temporary is open. A position past m_end is accepted, and writing there
    // extends the file.
    return m_fd >= 0 && pos >= 0 && QIODevice::seek(pos);
}

qint64 SafeFile::writeData(const char* data, qint64 len) {
    // After any failure every later write fails too, so a save with a missing piece is never
    // committed.
    if (m_failed || m_fd < 0) return -1;
    const qint64 at = pos();
    if (const int err = journalfile::writeAt(m_fd, data, len, at)) {
        fail(m_target, err);
        return -1;
    }
    // m_end is the furthest byte written and is what size() reports. Rewriting an earlier stretch
    // does not shrink it.
    m_end = std::max(m_end, at + len);
    return len;
}

// Closes and removes the temporary and drops the guard, leaving the target untouched. QIODevice's
// open state is left to the caller.
void SafeFile::discard() {
    if (m_fd >= 0) {
        journalfile::closeFile(m_fd);
        m_fd = -1;
    }
    if (!m_temp.isEmpty()) safefilecalls::removeTemp(m_temp);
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
    // An err of 0 means the reason is already set. In every case the temporary is dropped.
    auto giveUp = [this](int err) {
        if (err) fail(m_target, err);
        cancel();
        return false;
    };
    if (m_failed) return giveUp(0);
    if (const int err = journalfile::syncData(m_fd)) return giveUp(err);
    // m_fd is cleared before the close, so cancel does not close the descriptor a second time
    // after a failed close.
    const int fd = m_fd;
    m_fd = -1;
    if (!journalfile::closeFile(fd)) return giveUp(errno);
    QIODevice::close();
    // Runs with every byte synced and the temporary closed, right before the replace. A refusal
    // removes the temporary and keeps the old file.
    if (m_replaceCheck) {
        if (const QString why = m_replaceCheck(); !why.isEmpty()) {
            discard();
            return refuse(why);
        }
    }
    if (const QString why = safefilecalls::replaceWith(m_temp, m_target); !why.isEmpty()) {
        discard();
        return refuse(QStringLiteral("%1: %2").arg(m_target, why));
    }
    // The temporary is now the target, so it must no longer be removed, and the guard no longer
    // needs to delete it on a signal.
    m_temp.clear();
    m_guard.reset();
    // The rename itself on disk too.
    journalfile::syncFolderOf(m_target);
    return true;
}

} // namespace km
