// SPDX-License-Identifier: GPL-3.0-or-later
#include "windowprogram.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace km {

int ExecWindowProgram(int, char** argv, const TCommandLine&) {
    // The program's own file, not argv[0] nor PATH: nothing from outside chooses what runs.
    char self[PATH_MAX];
    // readlink does not terminate what it writes, hence the spare byte and the explicit terminator
    // below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "km305: cannot find the window program: /proc/self/exe: %s\n",
                     std::strerror(errno));
        return 127;
    }
    self[n] = '\0';
    // The folder of this executable with its trailing slash, e.g. /opt/km/bin/ for
    // /opt/km/bin/km305.
    const std::string dir(self, std::string(self).rfind('/') + 1);
    const std::string candidates[] = {dir + KM305_WINDOW_PROGRAM, dir + "km305-window"};
    for (const std::string& path : candidates) {
        if (access(path.c_str(), F_OK) != 0) continue;
        // Pending stdio output would vanish with this process image, so it is flushed before
        // execv.
        std::fflush(nullptr);
        execv(path.c_str(), argv);
        std::fprintf(stderr, "km305: cannot start the window program %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 126;
    }
    // Reached only when neither candidate exists; an existing one that fails returns 126 above.
    std::fprintf(stderr, "km305: the window program is not installed (looked for %s and %s)\n",
                 candidates[0].c_str(), candidates[1].c_str());
    return 127;
}

} // namespace km
