#pragma once
// Holding a bridge for one session. Linux lets any number of processes open one hidraw
// node, and two pollers on one meter take each other's replies; so a session holds its
// bridge with an advisory lock (flock) on the node. The lock binds km305s only: another
// program may still open the node.

#include "hidseam.h"

#include <QString>

#include <memory>

namespace km::hid {

// An exclusive flock on a file (a hidraw node), taken without waiting; released when
// destroyed. Each lock opens the file afresh, so two locks in one process exclude each
// other as well.
class NodeLock : public Hold {
public:
    // Null, with *error (Held when another open of the file holds the lock), on failure.
    static std::unique_ptr<NodeLock> take(const QString& file, OpenError* error = nullptr);
    ~NodeLock() override;
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;

private:
    explicit NodeLock(int fd) : m_fd(fd) {}
    int m_fd;
};

// What a user is told when another km305 holds the bridge at path.
QString HeldMessage(const QString& path);

} // namespace km::hid
