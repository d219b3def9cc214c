// SPDX-License-Identifier: Apache-2.0
// Test helper: finds the temporary file a running xrw-haul copy writes for "dst".
#pragma once

#include "tests/support/HaulProcess.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace XRWTest {

// The size of the temporary that process `pid` writes for `dir`/dst, or -1 when there is
// none: a hidden ".dst.xrw-" name in the directory, or an unnamed file that only the
// runner's descriptor reaches (its link reads "DIR/#INODE (deleted)").
inline off_t runnerTemporarySize(const ScratchDirectory& dir, pid_t pid) {
    std::vector<std::string> candidates;
    for (const std::string& name : dir.entries()) {
        if (name.rfind(".dst.xrw-", 0) == 0) {
            candidates.push_back(dir.file(name));
        }
    }
    if (pid > 0) {
        const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
        struct stat status;
        if (::stat(fds.c_str(), &status) == 0) {
            for (const std::string& fd : ScratchDirectory::entriesOf(fds)) {
                char target[4096];
                const ssize_t length =
                    ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
                if (length > 0 && std::string(target, static_cast<std::size_t>(length))
                                          .rfind(dir.path() + "/#", 0) == 0) {
                    candidates.push_back(fds + "/" + fd);
                }
            }
        }
    }
    for (const std::string& candidate : candidates) {
        struct stat status;
        if (::stat(candidate.c_str(), &status) == 0) {
            return status.st_size;
        }
    }
    return -1;
}

} // namespace XRWTest
