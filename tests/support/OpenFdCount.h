// SPDX-License-Identifier: Apache-2.0
// Test helper: counts the process's open file descriptors (on Windows, its open handles),
// to catch leaks.
#pragma once

#if defined(_WIN32)
#include "tests/support/Platform.h"
#else
#include <chrono>
#include <dirent.h>
#include <thread>
#endif

namespace XRWTest {

#if defined(_WIN32)
// The number of handles the process holds (see openHandleCount).
inline int openFdCount() {
    return openHandleCount();
}
#else
// The number of entries of directory `path`, or -1 when it cannot be read.
inline int directoryEntries(const char* path) {
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

// The number of entries in /proc/self/fd, not counting the descriptor used to read it.
inline int openFdCount() {
    const int entries = directoryEntries("/proc/self/fd");
    return entries < 0 ? -1 : entries - 3; // ".", ".." and the directory's own descriptor
}

// The entries of /proc/self/task, each thread of the process that the kernel still lists.
inline int listedThreads() {
    const int entries = directoryEntries("/proc/self/task");
    return entries < 0 ? -1 : entries - 2; // "." and ".."
}

// The number of threads of the process, read until two readings 5 ms apart agree (for at
// most a second): a joined thread's pthread_join returns when the kernel clears its id, a
// moment before the kernel takes it out of /proc/self/task, so a single reading taken right
// after a join may still count it. A thread is made and joined once first, since a
// sanitizer may start a helper thread of its own when the process makes its first one.
inline int threadCount() {
    static const bool helpersStarted = (std::thread([] {}).join(), true);
    (void)helpersStarted;
    int count = listedThreads();
    for (int waited = 0; waited < 1000; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int again = listedThreads();
        if (again == count) {
            break;
        }
        count = again;
    }
    return count;
}

// threadCount() once it has come down to `expected`, waiting up to two seconds for it; a
// thread that is really left running stays counted.
inline int settledThreadCount(int expected) {
    int count = threadCount();
    for (int waited = 0; count > expected && waited < 2000; waited += 5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = threadCount();
    }
    return count;
}
#endif

} // namespace XRWTest
