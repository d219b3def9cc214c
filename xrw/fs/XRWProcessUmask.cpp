// SPDX-License-Identifier: Apache-2.0
#include "xrw/fs/XRWProcessUmask.h"

#include <cstdio>

namespace XRW {

// Scans /proc/self/status line by line for the one that sscanf() reads as an octal umask, keeps
// its nine permission bits, and returns 022 when none is found.
mode_t processUmask() {
    mode_t mask = 022;
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) {
        return mask;
    }
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value & 0777);
            break;
        }
    }
    std::fclose(status);
    return mask;
}

} // namespace XRW
