// SPDX-License-Identifier: Apache-2.0
// The process-wide list of temporary files and directories to remove when the process is
// cancelled or ends on a signal before they were committed or discarded.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <cstddef>

namespace XRW {

// Each entry names a temporary as a directory descriptor (a duplicate the registry owns
// until the entry is forgotten) and a name in that directory, so a removal never walks a
// path that may have changed since. Storage is allocated once, for m_capacity entries.
//
// Threads: add() and forget() from any thread. removeAll() from any thread, from a
// cancellation, and from a signal handler: it uses only async-signal-safe calls (unlinkat,
// openat, getdents64, fstatat, close), allocates nothing and takes no lock. Entries added
// while removeAll() runs in another thread may survive it.
//
// The registry never installs a signal handler itself: a program that wants its temporaries
// gone on a fatal signal calls removeAll() from its own handler, then ends with the signal.
class XRW_KIT_API XRWCleanupRegistry {
public:
    enum class Kind {
        File,      // removed with unlinkat
        Directory, // removed with everything in it, by descriptors, never following a link
        Contents   // a directory filled in place: everything in it removed, as for Directory,
                   // and the directory itself kept
    };
    // (Enumerators: static data members would be unique symbols that keep the library from
    // being unloaded.)
    enum : int { m_capacity = 256 };
    enum : std::size_t { m_nameMax = 256 };

    // Registers `name` (one path component, no '/') in the directory `directoryFd` (which
    // is duplicated; the caller keeps its own). Returns the entry's id (>= 0), or a negative
    // errno value: -ENOSPC when the registry is full, -ENAMETOOLONG, -EINVAL for a name with
    // a '/' or an empty one, -EMFILE when the descriptor cannot be duplicated.
    static int add(int directoryFd, const char* name, Kind kind) noexcept;
    // Forgets entry `id` without removing anything (the temporary was committed or already
    // removed). Waits for a removeAll() running in another thread to finish with that entry.
    // A negative id does nothing.
    static void forget(int id) noexcept;
    // Removes every registered temporary and forgets it. Returns how many were removed.
    static int removeAll() noexcept;
    // How many entries are registered now (for diagnostics and tests).
    static int size() noexcept;

    // Removes the directory `name` in `directoryFd` with everything below it, never following
    // a symbolic link, by descriptors only, without allocating (async-signal-safe). Returns 0,
    // or the errno of the first failure (the removal continues past it where it can).
    // With `keepTop` the directory itself stays, emptied.
    static int removeTree(int directoryFd, const char* name, bool keepTop = false) noexcept;
};

} // namespace XRW
