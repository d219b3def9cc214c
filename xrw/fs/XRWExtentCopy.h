// SPDX-License-Identifier: Apache-2.0
// Copies the data of one file to another extent by extent with copy_file_range, keeping
// holes as holes.
#pragma once

#include "xrw/fs/XRWSparseExtents.h"
#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <functional>

namespace XRW {

// run() copies `source` from offset 0 to its end of file into `destination` at the same
// offsets. The source's extents (XRWSparseExtents) are copied with copy_file_range, which
// lets the file system share blocks (reflinks) where it can; where the kernel refuses it
// (another file system, a pipe, a pseudo file that reports a size it does not hold), the
// rest is copied with read and write. Holes are skipped in a regular destination, which must
// hold nothing at or beyond the source's size (new, or truncated), and written as zeros in
// any other. After the extents the source is read on to its end of file, so a file that grew
// is copied whole and a pseudo file (procfs, sysfs) gives what a read to end of file gives.
// A regular destination is extended with ftruncate to the copied size when it ends in a hole.
//
// After each chunk (at most m_chunk bytes) run() calls the progress callback with the bytes
// copied so far (holes count; reports only grow) and the source's size, and stops with ECANCELED
// when the cancellation predicate returns true or the wake-up descriptor fires. Does not own either
// descriptor; one thread at a time.
class XRW_KIT_API XRWExtentCopy {
public:
    // (An enumerator: a static data member would be a unique symbol that keeps the library
    // from being unloaded.)
    enum : std::uint64_t { m_chunk = 8u << 20 };

    XRWExtentCopy(int source, int destination);

    void setProgress(std::function<void(std::uint64_t done, std::uint64_t total)> progress) {
        m_progress = std::move(progress);
    }
    void setCancelled(std::function<bool()> cancelled) { m_cancelled = std::move(cancelled); }
    // A descriptor that becomes readable when the copy is to stop (a cancellation's wake-up
    // descriptor): a read from a pipe or socket that waits for data waits for it too, and
    // ends with ECANCELED when it fires. -1 for none.
    void setWakeDescriptor(int fd) { m_wake = fd; }
    // Lets run() skip holes in the destination (default: when it is a regular file).
    void setHolesAllowed(bool allowed) {
        m_holesAllowed = allowed;
        m_holesDecided = true;
    }

    // 0, or an errno value with the reason in the agent's error text (ECANCELED when the
    // predicate stopped it). The destination's offset is left at the copied size.
    int run();

    // The bytes now at the destination (data and holes) and, of them, those moved as data.
    std::uint64_t size() const { return m_size; }
    std::uint64_t dataBytes() const { return m_dataBytes; }
    // Whether copy_file_range moved any of the data.
    bool usedKernelCopy() const { return m_usedKernelCopy; }

private:
    // Where the walk over the source's extents is: the next offset, whether the source
    // ended before its size, whether the destination ends in a hole still to be extended.
    struct Walk {
        std::uint64_t position = 0;
        bool ended = false;
        bool endsInHole = false;
    };
    int copyExtents(XRWSparseExtents& extents, Walk& walk);
    int copyTail(XRWSparseExtents& extents, Walk& walk);
    int extendOverLastHole();
    int copyRange(std::uint64_t offset, std::uint64_t length, bool toEnd);
    int readWrite(std::uint64_t offset, std::uint64_t length, bool toEnd, std::uint64_t& copied);
    int fillZeros(std::uint64_t offset, std::uint64_t length);
    int report();

    int m_source;
    int m_destination;
    int m_wake = -1;
    std::function<void(std::uint64_t, std::uint64_t)> m_progress;
    std::function<bool()> m_cancelled;
    bool m_holesAllowed;
    bool m_holesDecided;
    bool m_kernelCopyWorks;
    bool m_usedKernelCopy;
    std::uint64_t m_total;
    std::uint64_t m_size;
    std::uint64_t m_reported = 0;
    std::uint64_t m_dataBytes;
};

} // namespace XRW
