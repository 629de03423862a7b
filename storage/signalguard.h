// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a signal does to a file being written. While at least one SignalGuard lives anywhere
// in the process:
// - SIGXFSZ at its default disposition is ignored, so a write past the file-size limit fails
//   with EFBIG and is reported, instead of killing the process with half a file on disk;
// - SIGINT, SIGTERM and SIGHUP at their default disposition first remove every path the
//   guards hold (removeOnSignal), then end the process as they would have (default
//   disposition, raised again). A handler someone else installed is left alone.
// The last guard to go puts back the dispositions it changed, unless someone replaced them
// meanwhile. Guards may live in any thread; the handler only reads a fixed table and unlinks.

#include <QByteArray>

namespace km {

class SignalGuard {
public:
    SignalGuard();
    ~SignalGuard(); // forgets its path
    SignalGuard(const SignalGuard&) = delete;
    SignalGuard& operator=(const SignalGuard&) = delete;

    // path (one per guard; a second call replaces the first) is unlinked when SIGINT, SIGTERM
    // or SIGHUP ends the process before forget(). Call it before the file exists, so there
    // is no moment when the file exists unheld. False when path is PATH_MAX bytes or longer
    // or when kMaxPaths paths are held already.
    bool removeOnSignal(const QByteArray& path);
    void forget();

    static constexpr int kMaxPaths = 64;

private:
    int m_slot = -1;
};

} // namespace km
