#pragma once
// Storage faults for the save-path tables. Each row runs in a forked child, so a file-size
// limit, a private mount of a tiny file system or a change of user never touch the test
// process; the child sets the fault up, saves, looks at the folder and sends back what it saw.
//
// Faults: a file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored: writes fail with EFBIG), a full
// disk (a 256 KiB tmpfs filled to the last block: ENOSPC), no permission (file 0444 in a
// read-only folder), a read-only folder holding a writable file, and targets
// that are a FIFO, a directory or a symbolic link. As root the child drops to nobody for
// the permission rows, since root ignores file modes.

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
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace km::test {

enum class Fault { FileSize, DiskFull, NoPermission, ReadOnlyFolder, Fifo, Directory, Symlink };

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
    }
    return "?";
}

// What the child saw after the save.
struct Seen {
    QString skipped; // why the fault could not be set up here
    bool reportedOk = false;
    QString reason;        // the save's own words on failure
    QByteArray target;     // the target's bytes afterwards (or the link's target's)
    QString targetKind;    // "file", "fifo", "dir", "link", "missing"
    QStringList leftovers; // names in the folder other than the ones the row made
};

inline QDataStream& operator<<(QDataStream& s, const Seen& v) {
    return s << v.skipped << v.reportedOk << v.reason << v.target << v.targetKind << v.leftovers;
}
inline QDataStream& operator>>(QDataStream& s, Seen& v) {
    return s >> v.skipped >> v.reportedOk >> v.reason >> v.target >> v.targetKind >> v.leftovers;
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

// As root, the permission rows run as nobody (who owns nothing here).
inline bool dropRoot() {
    if (::geteuid() != 0) return true;
    return ::setgid(65534) == 0 && ::setuid(65534) == 0;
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

// A save path under test: saves to target, returns whether it reported success and why not.
using SaveFn = std::function<bool(const QString& target, QString* reason)>;

// Runs one row in a child: dir is an empty folder the parent owns and removes.
// targetName: the file name the save is given; the old file holds `old`.
inline Seen runRow(const QString& dir, Fault fault, const QString& targetName, const QByteArray& old,
                   const SaveFn& save, int timeoutMs = 60000) {
    int fds[2];
    if (::pipe(fds) != 0) {
        Seen none;
        none.skipped = QStringLiteral("no pipe");
        return none;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Seen seen;
        const QString base = fault == Fault::DiskFull ? QDir(dir).filePath(QStringLiteral("disk")) : dir;
        const QString target = QDir(base).filePath(targetName);
        QString watched = target; // where the old bytes live
        QStringList expected{targetName};
        auto setUp = [&]() -> QString {
            if (fault == Fault::DiskFull) {
                QDir().mkpath(base);
                if (QString why = mountSmallDisk(base); !why.isEmpty()) return why;
                expected << QStringLiteral("filler");
            }
            switch (fault) {
            case Fault::Fifo:
                return ::mkfifo(QFile::encodeName(target).constData(), 0644) == 0 ? QString()
                                                                                  : QStringLiteral("mkfifo");
            case Fault::Directory:
                return QDir().mkpath(target) ? QString() : QStringLiteral("mkdir");
            case Fault::Symlink: {
                watched = QDir(base).filePath(QStringLiteral("real-") + targetName);
                expected << QFileInfo(watched).fileName();
                if (!writeAll(watched, old)) return QStringLiteral("write");
                return QFile::link(QFileInfo(watched).fileName(), target) ? QString()
                                                                          : QStringLiteral("symlink");
            }
            default:
                if (!writeAll(target, old)) return QStringLiteral("cannot write the old file");
            }
            if (fault == Fault::DiskFull) fillDisk(base);
            if (fault == Fault::FileSize) {
                std::signal(SIGXFSZ, SIG_IGN);
                rlimit l{};
                ::getrlimit(RLIMIT_FSIZE, &l);
                l.rlim_cur = rlim_t(old.size() + 8);
                if (::setrlimit(RLIMIT_FSIZE, &l) != 0) return QStringLiteral("setrlimit");
            }
            if (fault == Fault::NoPermission || fault == Fault::ReadOnlyFolder) {
                ::chmod(QFile::encodeName(target).constData(), fault == Fault::NoPermission ? 0444 : 0666);
                ::chmod(QFile::encodeName(base).constData(), 0555);
                if (!dropRoot()) return QStringLiteral("cannot drop root");
            }
            return {};
        };
        seen.skipped = setUp();
        if (seen.skipped.isEmpty()) {
            seen.reportedOk = save(target, &seen.reason);
            seen.targetKind = kindOf(target);
            if (kindOf(watched) == QLatin1String("file")) seen.target = readAll(watched);
            seen.leftovers = leftoversIn(base, expected);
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
    QDataStream in(got);
    in >> seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child died, status " << status;
    return seen;
}

} // namespace km::test
