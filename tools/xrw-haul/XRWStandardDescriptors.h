// SPDX-License-Identifier: Apache-2.0
// Makes sure that descriptors 0, 1 and 2 are open before the runner opens anything else.
#pragma once

namespace XRW {

// A program started with standard input, output or error closed would hand those numbers
// to the first files it opens: a temporary destination on descriptor 1 or 2 would receive
// log lines, one on descriptor 0 would be read as the source. secure() opens /dev/null on
// each closed one (read-only for 0, write-only for 1 and 2) and remembers which were
// closed, so that '-' on a closed stream can be refused. Call it first thing in main,
// before any other thread exists.
class XRWStandardDescriptors {
public:
    // Returns false when /dev/null cannot be opened (the process should end at once).
    static bool secure() noexcept;
    // Whether `fd` (0, 1 or 2) was closed when secure() ran.
    static bool wasClosed(int fd) noexcept;
    // Whether descriptors `a` and `b` are open on the same file (same device and inode), so
    // that what is written to one ends up beside what is written to the other.
    static bool sameFile(int a, int b) noexcept;
};

} // namespace XRW
