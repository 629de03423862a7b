// SPDX-License-Identifier: GPL-3.0-or-later
#include "siblingprogram.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace km {

namespace {

// what: the program's role in the messages ("window", "station").
int execSibling(char** argv, const char* installed, const char* name, const char* what) {
    // The program's own file, not argv[0] nor PATH: nothing from outside chooses what runs.
    char self[PATH_MAX];
    // One byte is held back so the terminator can be written at self[n], since readlink adds none;
    // zero or fewer bytes counts as failure.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "km305: cannot find the %s program: /proc/self/exe: %s\n", what,
                     std::strerror(errno));
        return 127;
    }
    self[n] = '\0';
    // Keeps the path up to and including the last slash, e.g. /usr/bin/km305 gives /usr/bin/, so
    // each candidate is a plain append.
    const std::string dir(self, std::string(self).rfind('/') + 1);
    const std::string candidates[] = {dir + installed, dir + name};
    for (const std::string& path : candidates) {
        // A missing candidate is skipped, but one that exists and fails to start ends the search
        // with 126 instead of trying the next.
        if (access(path.c_str(), F_OK) != 0) continue;
        // execv replaces the process image, so buffered stdio output would be lost unless every
        // stream is flushed first.
        std::fflush(nullptr);
        execv(path.c_str(), argv);
        // execv only returns on failure, so errno here holds the reason.
        std::fprintf(stderr, "km305: cannot start the %s program %s: %s\n", what, path.c_str(),
                     std::strerror(errno));
        return 126;
    }
    std::fprintf(stderr, "km305: the %s program is not installed (looked for %s and %s)\n", what,
                 candidates[0].c_str(), candidates[1].c_str());
    return 127;
}

} // namespace

int ExecWindowProgram(int, char** argv, const TCommandLine&) {
    return execSibling(argv, KM305_WINDOW_PROGRAM, "km305-window", "window");
}

int ExecStationProgram(int, char** argv, const TCommandLine&) {
    return execSibling(argv, KM305_STATION_PROGRAM, "km305-station", "station");
}

} // namespace km
