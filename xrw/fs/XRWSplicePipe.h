// SPDX-License-Identifier: Apache-2.0
// Moves bytes from a socket or pipe into a file in the kernel, through a pipe pair of its
// own (splice), so that they never pass through a buffer of the process.
#pragma once

#include "xrw/runtime/XRWDescriptor.h"
#include "xrw/runtime/XRWExport.h"

#include <cstddef>
#include <cstdint>

namespace XRW {

// move() takes bytes from `in` into the pipe and from the pipe into `out`, one pipe's worth
// at a time, and returns only with the pipe empty, except after a failure of `out` (or a
// refusal of the kernel): the bytes then still in the pipe are counted by pending() and
// read out with takePending(). The pipe pair is made on first use (close-on-exec, enlarged
// to 1 MiB where the system allows) and closed by close() or the destructor; nothing is
// ever spliced from the process's memory (no vmsplice), so no buffer can be referenced by
// the kernel after a call returns. Not copyable; one thread at a time.
class XRW_KIT_API XRWSplicePipe {
public:
    struct Result {
        std::uint64_t moved = 0; // bytes written to `out`
        bool inputEnded = false; // `in` reached end of stream before `length`
        int inputError = 0;      // reading `in` failed with this errno value
        int outputError = 0;     // writing `out` failed with this errno value
        // The kernel cannot splice between these descriptors (or no pipe could be made):
        // the rest has to go through a buffer, starting with pending().
        bool unsupported = false;
    };

    XRWSplicePipe();
    ~XRWSplicePipe();
    XRWSplicePipe(const XRWSplicePipe&) = delete;
    XRWSplicePipe& operator=(const XRWSplicePipe&) = delete;

    // Moves up to `length` bytes from `in` to `out`, written at *offset (which advances)
    // or, when `offset` is null, at `out`'s own file offset. Blocks while `in` has nothing
    // to read; returns when `length` bytes moved or at the first end, failure or refusal,
    // which the result names.
    Result move(int in, int out, std::int64_t* offset, std::uint64_t length);

    // Bytes taken from `in` that did not reach `out`.
    std::size_t pending() const { return m_pending; }
    // Reads up to `size` pending bytes into `data`; returns how many (0 on failure).
    std::size_t takePending(void* data, std::size_t size);
    // Closes the pipe pair, dropping pending bytes.
    void close();

private:
    bool open();

    XRWDescriptor m_read;
    XRWDescriptor m_write;
    std::size_t m_capacity;
    std::size_t m_pending;
};

} // namespace XRW
