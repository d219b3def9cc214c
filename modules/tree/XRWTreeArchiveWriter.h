// SPDX-License-Identifier: Apache-2.0
// Writes a directory tree as a pax archive, optionally zstd-compressed, through a function
// that takes the archive's bytes (a file, a channel).
#pragma once

#include "modules/tree/XRWTreeHaulExport.h"
#include "modules/tree/XRWTreeOutcome.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace XRW {

// One writer per run: set the options, call write(), read the outcome.
//
// The walk is its own: every name is opened or examined relative to its directory's
// descriptor, symbolic links inside the tree are never followed (the root path itself is
// resolved as any path a user types, as `tar -C ROOT .` does), and no path longer than one
// name is ever passed to the system, so trees deeper than PATH_MAX are archived. Entries are
// written in name order, the root first as
// "./", then names relative to it ("dir/", "dir/file").
//
// What is carried: regular files (sparse ones as sparse entries, their holes found with
// SEEK_DATA/SEEK_HOLE and never read), directories, symbolic links as links, hard links
// once with content and then as links, FIFOs and device nodes as entries, permission bits,
// numeric owner and group with their names, modification time with nanoseconds, extended
// attributes and POSIX ACLs (access and default). Sockets are left out with a warning.
// Names are stored as their bytes: as UTF-8 where the locale says they are, else marked
// with pax's hdrcharset=BINARY.
//
// A file that vanishes before it is read, or whose size, modification or change time
// differs after it was read, is a warning; a file that shrank while read is padded with
// zeros to the size its header announced, so the archive stays readable. With
// oneFileSystem a directory on another file system is written as an entry but not
// descended into (a warning says so). Exclude patterns are fnmatch(3) globs: one with a '/'
// or a leading "./" is matched against the entry's whole name below the root ("./cache",
// "src/*.o"), one without against each entry's own name at any depth ("*.o"); an excluded directory
// is left out with all it holds.
//
// The output function gets the archive in blocks of up to blockSize bytes and returns
// false with a reason to stop the run. `cancelled` is asked before each entry and between
// blocks of a file; when it returns true the run stops with ECANCELED and the end of the
// archive is not written. `progress` receives (bytes of file content done, total), the
// total from a first walk that only examines entries (0 when scanTotal is off). All three
// functions are called on the thread that calls write().
class XRW_TREEHAUL_API XRWTreeArchiveWriter {
public:
    enum class Compression { None, Zstd };

    using Output = std::function<bool(const void* data, std::size_t size, std::string& reason)>;
    using Cancelled = std::function<bool()>;
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

    struct Options {
        std::string root;                  // the directory to archive
        std::vector<std::string> excludes; // fnmatch globs, see above
        bool oneFileSystem = true;
        bool scanTotal = true;
        Compression compression = Compression::None;
        int zstdLevel = 3;                 // 1..19 (zstd's levels)
        int zstdThreads = 1;               // zstd's worker threads beside the walk; 0: none
        std::size_t blockSize = 64 * 1024; // size of the blocks given to the output
    };

    XRWTreeArchiveWriter(Options options, Output output);

    void setCancelled(Cancelled cancelled) { m_cancelled = std::move(cancelled); }
    void setProgress(Progress progress) { m_progress = std::move(progress); }

    // Walks the tree and writes the archive. May be called once.
    XRWTreeOutcome write();

private:
    Options m_options;
    Output m_output;
    Cancelled m_cancelled;
    Progress m_progress;
};

} // namespace XRW
