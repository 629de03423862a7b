// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Storage faults for the save-path tables. Each row runs in a forked child, so a file-size
// limit, a private mount of a tiny file system, a signal or a change of user never touch the
// test process; the child sets the fault up, saves, looks at the folder and sends back what
// it saw (or, when a signal ended it, the parent looks).
//
// Faults: a file-size limit (RLIMIT_FSIZE) with SIGXFSZ ignored by the child itself or left
// at its default (the save has to keep it from killing the process), a full disk (a 256 KiB
// tmpfs filled to the last block: ENOSPC), no permission (file 0444 in a read-only folder), a
// read-only folder holding a writable file, targets that are a FIFO, a directory or a
// symbolic link, SIGINT, SIGTERM or SIGHUP arriving mid-save (every signal at its default
// disposition, or SIGINT caught by a handler of the child's own; the save's progress calls
// interruptOnceUnderWay), a 0444 file in a writable folder saved by its owner and by root,
// another user's 0644 file in a sticky world-writable folder, root saving over nobody's 0640
// file, and a 250-byte file name. As root the child drops to nobody (or daemon) for the
// permission rows, since root ignores file modes.

#include "files.h"

#include <QByteArray>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace km::test {

enum class Fault {
    FileSize, // SIGXFSZ ignored by the child
    DiskFull,
    NoPermission,
    ReadOnlyFolder,
    Fifo,
    Directory,
    Symlink,
    FileSizeSignalDefault, // SIGXFSZ at its default disposition
    InterruptSigint,
    InterruptSigterm,
    InterruptSighup,
    InterruptHandled,   // SIGINT with a handler of the program's own, as the logger installs
    ReadOnlyFile,       // the owner's 0444 file in a writable folder, saved by the owner
    ReadOnlyFileAsRoot, // the same, saved by root
    OthersFile,         // nobody's 0644 file in a 1777 folder, saved by daemon
    OthersFileAsRoot,   // root saving over nobody:nogroup 0640
    LongName,           // a 250-byte file name
};

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

inline const char* faultName(Fault f) {
    switch (f) {
    case Fault::FileSize:
        return "FileSizeLimit";
    case Fault::DiskFull:
        return "DiskFull";
    case Fault::NoPermission:
        return "NoPermission";
    case Fault::ReadOnlyFolder:
        return "ReadOnlyFolderWritableFile";
    case Fault::Fifo:
        return "Fifo";
    case Fault::Directory:
        return "Directory";
    case Fault::Symlink:
        return "Symlink";
    case Fault::FileSizeSignalDefault:
        return "FileSizeLimitSigxfszDefault";
    case Fault::InterruptSigint:
        return "InterruptedBySigint";
    case Fault::InterruptSigterm:
        return "InterruptedBySigterm";
    case Fault::InterruptSighup:
        return "InterruptedBySighup";
    case Fault::InterruptHandled:
        return "SigintWithOwnHandler";
    case Fault::ReadOnlyFile:
        return "ReadOnlyFileWritableFolder";
    case Fault::ReadOnlyFileAsRoot:
        return "ReadOnlyFileAsRoot";
    case Fault::OthersFile:
        return "OtherUsersFileStickyFolder";
    case Fault::OthersFileAsRoot:
        return "RootOverNobodysFile";
    case Fault::LongName:
        return "LongName";
    }
    return "?";
}

// The signal an interruption row sends, or 0.
inline int faultSignal(Fault f) {
    switch (f) {
    case Fault::InterruptSigint:
    case Fault::InterruptHandled:
        return SIGINT;
    case Fault::InterruptSigterm:
        return SIGTERM;
    case Fault::InterruptSighup:
        return SIGHUP;
    default:
        return 0;
    }
}

// The name a row saves to: name itself, or for LongName name lengthened to 250 bytes
// (255 is the limit), its extension kept.
inline QString rowTargetName(Fault f, const QString& name) {
    if (f != Fault::LongName) return name;
    const QFileInfo info(name);
    const QString ext = info.suffix().isEmpty() ? QString() : u'.' + info.suffix();
    return info.completeBaseName() + QString(250 - info.completeBaseName().size() - ext.size(), u'n') + ext;
}

// What the child saw after the save.
struct Seen {
    QString skipped; // why the fault could not be set up here
    bool reportedOk = false;
    QString reason;                     // the save's own words on failure
    QByteArray target;                  // the target's bytes afterwards (or the link's target's)
    QString targetKind;                 // "file", "fifo", "dir", "link", "missing"
    QStringList leftovers;              // names in the folder other than the ones the row made
    quint32 uid = 0, gid = 0, mode = 0; // the target's owner, group and permission bits
    int signal = 0;                     // the signal that ended the child, or that its own handler caught
};

inline QDataStream& operator<<(QDataStream& s, const Seen& v) {
    return s << v.skipped << v.reportedOk << v.reason << v.target << v.targetKind << v.leftovers << v.uid
             << v.gid << v.mode << v.signal;
}
inline QDataStream& operator>>(QDataStream& s, Seen& v) {
    return s >> v.skipped >> v.reportedOk >> v.reason >> v.target >> v.targetKind >> v.leftovers >> v.uid >>
           v.gid >> v.mode >> v.signal;
}

inline QString kindOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return QStringLiteral("missing");
    if (S_ISLNK(st.st_mode)) return QStringLiteral("link");
    if (S_ISFIFO(st.st_mode)) return QStringLiteral("fifo");
    if (S_ISDIR(st.st_mode)) return QStringLiteral("dir");
    return QStringLiteral("file");
}

// A tmpfs of its own at dir, in a mount namespace of its own (root, or an unprivileged user
// namespace where the system allows one). Child only.
inline QString mountSmallDisk(const QString& dir) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return QStringLiteral("no mount namespace");
        writeAll(QStringLiteral("/proc/self/setgroups"), "deny");
        writeAll(QStringLiteral("/proc/self/uid_map"),
                 QByteArray::number(uid) + ' ' + QByteArray::number(uid) + " 1");
        writeAll(QStringLiteral("/proc/self/gid_map"),
                 QByteArray::number(gid) + ' ' + QByteArray::number(gid) + " 1");
    }
    ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, "size=256k,mode=0755") != 0)
        return QStringLiteral("cannot mount a tmpfs");
    return {};
}

// Takes every free block of dir's file system.
inline void fillDisk(const QString& dir) {
    const QByteArray name = QFile::encodeName(QDir(dir).filePath(QStringLiteral("filler")));
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    const QByteArray block(4096, 'f');
    while (::write(fd, block.constData(), size_t(block.size())) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    ::close(fd);
}

inline bool becomeUser(uid_t uid, gid_t gid) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// As root, the permission rows run as nobody (who owns nothing here).
inline bool dropRoot() {
    if (::geteuid() != 0) return true;
    return becomeUser(kNobody, kNogroup);
}

// Every signal at its default disposition and none blocked, as in a fresh process.
inline void defaultSignals() {
    for (int sig = 1; sig < 32; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

inline volatile sig_atomic_t caughtSignal = 0;
inline void catchSignal(int sig) {
    caughtSignal = sig;
}

// For the interruption rows, from the save's progress: sends the row's signal once a
// temporary beside target holds bytes, so it lands while the save is under way.
inline void interruptOnceUnderWay(Fault f, const QString& target) {
    const int sig = faultSignal(f);
    if (sig == 0) return;
    const QFileInfo info(target);
    const auto names = QDir(info.absolutePath()).entryInfoList(QDir::Files | QDir::Hidden);
    for (const QFileInfo& n : names)
        if (n.fileName() != info.fileName() && n.size() > 0) {
            ::kill(::getpid(), sig);
            return;
        }
}

// The folder's names other than expected ones.
inline QStringList leftoversIn(const QString& dir, const QStringList& expected) {
    QStringList extra;
    const auto names =
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& n : names)
        if (!expected.contains(n)) extra << n;
    return extra;
}

// Where a row's files are.
struct RowFiles {
    QString base;    // the folder
    QString target;  // what the save is given
    QString watched; // where the old bytes live
    QStringList expected;
};

inline RowFiles rowFiles(const QString& dir, Fault fault, const QString& targetName) {
    RowFiles r;
    r.base = fault == Fault::DiskFull ? QDir(dir).filePath(QStringLiteral("disk")) : dir;
    r.target = QDir(r.base).filePath(targetName);
    r.watched = r.target;
    r.expected = QStringList{targetName};
    if (fault == Fault::DiskFull) r.expected << QStringLiteral("filler");
    if (fault == Fault::Symlink) {
        r.watched = QDir(r.base).filePath(QStringLiteral("real-") + targetName);
        r.expected << QFileInfo(r.watched).fileName();
    }
    return r;
}

// What the folder holds after the save.
inline void look(const RowFiles& files, Seen& seen) {
    seen.targetKind = kindOf(files.target);
    if (kindOf(files.watched) == QLatin1String("file")) seen.target = readAll(files.watched);
    struct stat st {};
    if (::stat(QFile::encodeName(files.watched).constData(), &st) == 0) {
        seen.uid = st.st_uid;
        seen.gid = st.st_gid;
        seen.mode = st.st_mode & 07777;
    }
    seen.leftovers = leftoversIn(files.base, files.expected);
}

// A save path under test: saves to target, returns whether it reported success and why not.
using SaveFn = std::function<bool(const QString& target, QString* reason)>;

// Runs one row in a child: dir is an empty folder the parent owns and removes.
// targetName: the file name the save is given (see rowTargetName); the old file holds `old`.
inline Seen runRow(const QString& dir, Fault fault, const QString& targetName, const QByteArray& old,
                   const SaveFn& save, int timeoutMs = 60000) {
    int fds[2];
    if (::pipe(fds) != 0) {
        Seen none;
        none.skipped = QStringLiteral("no pipe");
        return none;
    }
    const RowFiles files = rowFiles(dir, fault, rowTargetName(fault, targetName));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Seen seen;
        const QString& base = files.base;
        const QString& target = files.target;
        const QByteArray targetPath = QFile::encodeName(target);
        const QByteArray basePath = QFile::encodeName(base);
        const bool root = ::geteuid() == 0;
        auto setUp = [&]() -> QString {
            if (fault == Fault::DiskFull) {
                QDir().mkpath(base);
                if (QString why = mountSmallDisk(base); !why.isEmpty()) return why;
            }
            switch (fault) {
            case Fault::Fifo:
                return ::mkfifo(targetPath.constData(), 0644) == 0 ? QString() : QStringLiteral("mkfifo");
            case Fault::Directory:
                return QDir().mkpath(target) ? QString() : QStringLiteral("mkdir");
            case Fault::Symlink:
                if (!writeAll(files.watched, old)) return QStringLiteral("write");
                return QFile::link(QFileInfo(files.watched).fileName(), target) ? QString()
                                                                                : QStringLiteral("symlink");
            default:
                if (!writeAll(target, old)) return QStringLiteral("cannot write the old file");
            }
            if (fault == Fault::DiskFull) fillDisk(base);
            if (fault == Fault::FileSize || fault == Fault::FileSizeSignalDefault) {
                if (fault == Fault::FileSize)
                    std::signal(SIGXFSZ, SIG_IGN);
                else
                    defaultSignals();
                rlimit l{};
                ::getrlimit(RLIMIT_FSIZE, &l);
                l.rlim_cur = rlim_t(old.size() + 8);
                if (::setrlimit(RLIMIT_FSIZE, &l) != 0) return QStringLiteral("setrlimit");
            }
            if (faultSignal(fault) != 0) defaultSignals();
            if (fault == Fault::InterruptHandled) {
                struct sigaction sa {};
                sa.sa_handler = catchSignal;
                sigemptyset(&sa.sa_mask);
                sa.sa_flags = SA_RESTART;
                ::sigaction(SIGINT, &sa, nullptr);
            }
            if (fault == Fault::NoPermission || fault == Fault::ReadOnlyFolder) {
                ::chmod(targetPath.constData(), fault == Fault::NoPermission ? 0444 : 0666);
                ::chmod(basePath.constData(), 0555);
                if (!dropRoot()) return QStringLiteral("cannot drop root");
            }
            if (fault == Fault::ReadOnlyFile || fault == Fault::ReadOnlyFileAsRoot) {
                if (fault == Fault::ReadOnlyFileAsRoot && !root) return QStringLiteral("needs root");
                if (fault == Fault::ReadOnlyFile && root &&
                    (::chown(basePath.constData(), kNobody, kNogroup) != 0 ||
                     ::chown(targetPath.constData(), kNobody, kNogroup) != 0 || !dropRoot()))
                    return QStringLiteral("cannot hand the folder to nobody");
                ::chmod(targetPath.constData(), 0444);
            }
            if (fault == Fault::OthersFile) {
                // daemon, a user other than the file's owner.
                const passwd* daemon = ::getpwuid(1);
                if (!root || !daemon) return QStringLiteral("needs root and a user with uid 1");
                if (::chmod(basePath.constData(), 01777) != 0 ||
                    ::chown(targetPath.constData(), kNobody, kNogroup) != 0 ||
                    ::chmod(targetPath.constData(), 0644) != 0 || !becomeUser(daemon->pw_uid, daemon->pw_gid))
                    return QStringLiteral("cannot set up a shared folder");
            }
            if (fault == Fault::OthersFileAsRoot) {
                if (!root) return QStringLiteral("needs root");
                if (::chown(targetPath.constData(), kNobody, kNogroup) != 0 ||
                    ::chmod(targetPath.constData(), 0640) != 0)
                    return QStringLiteral("cannot hand the file to nobody");
            }
            return {};
        };
        seen.skipped = setUp();
        if (seen.skipped.isEmpty()) {
            seen.reportedOk = save(target, &seen.reason);
            look(files, seen);
            seen.signal = caughtSignal;
        }
        QByteArray out;
        QDataStream stream(&out, QIODevice::WriteOnly);
        stream << seen;
        const char* p = out.constData();
        qsizetype left = out.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, size_t(left));
            if (n <= 0) break;
            p += n;
            left -= n;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    QByteArray got;
    char buf[4096];
    pollfd pfd{fds[0], POLLIN, 0};
    bool timedOut = false;
    while (true) {
        const int r = ::poll(&pfd, 1, timeoutMs);
        if (r == 0) {
            timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, n);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Seen seen;
    if (timedOut) {
        ADD_FAILURE() << "the save did not return (blocked?)";
        return seen;
    }
    if (WIFSIGNALED(status) && faultSignal(fault) != 0) {
        // Ended mid-save, as the row meant: what it left is looked at from here.
        seen.signal = WTERMSIG(status);
        look(files, seen);
        return seen;
    }
    QDataStream in(got);
    in >> seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child died, status " << status;
    return seen;
}

} // namespace km::test
