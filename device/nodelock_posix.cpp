// SPDX-License-Identifier: GPL-3.0-or-later
// The node lock where files take advisory locks: flock on a descriptor of its own.
#include "bridgehold.h"

#include "hidrawparse.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace km::hid {

std::unique_ptr<NodeLock> NodeLock::take(const QString& file, OpenError* error) {
    auto fail = [error](OpenError e) {
        if (error) *error = e;
        return std::unique_ptr<NodeLock>();
    };
    if (file.isEmpty()) return fail(OpenError::NotFound);
    // Read-only is enough to lock, and O_NONBLOCK keeps a FIFO named by mistake from
    // blocking the open. The descriptor does no I/O: the kernel queues a few input reports
    // for it and drops the rest.
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail(detail::classifyOpenErrno(errno));
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        return fail(err == EWOULDBLOCK ? OpenError::Held : detail::classifyOpenErrno(err));
    }
    if (error) *error = OpenError::None;
    return std::unique_ptr<NodeLock>(new NodeLock(fd));
}

NodeLock::~NodeLock() {
    ::close(m_fd);
}

} // namespace km::hid
