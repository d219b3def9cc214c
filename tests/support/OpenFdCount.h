// Test helper: counts the process's open file descriptors, to catch leaks.
#pragma once

#include <dirent.h>

namespace XRWTest {

// The number of entries in /proc/self/fd, not counting the descriptor used to read it.
inline int openFdCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count - 3; // ".", ".." and the directory's own descriptor
}

} // namespace XRWTest
