// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Holding a bridge for one session. Linux lets any number of processes open one hidraw
// node, and two pollers on one meter take each other's replies; so a session holds its
// bridge with an advisory lock (flock) on the node. The lock binds km305s only: another
// program may still open the node.

#include "hidseam.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace km::hid {

// An exclusive lock on a file (a hidraw node, or a test's stand-in), taken without waiting;
// released when destroyed: flock where there is one, an open without sharing on Windows. Each
// lock opens the file afresh, so two locks in one process exclude each other as well.
class NodeLock : public Hold {
public:
    // Null, with *error (Held when another open of the file holds the lock), on failure.
    static std::unique_ptr<NodeLock> take(const QString& file, OpenError* error = nullptr);
    ~NodeLock() override;
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;

private:
    explicit NodeLock(intptr_t fd) : m_fd(fd) {}
    intptr_t m_fd; // a descriptor, or a Windows handle
};

// What a user is told when another km305 holds the bridge at path.
QString HeldMessage(const QString& path);

} // namespace km::hid
