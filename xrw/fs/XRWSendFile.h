// SPDX-License-Identifier: Apache-2.0
// Sends a range of a file into a socket or pipe in the kernel (sendfile), without letting a
// reader that has gone raise SIGPIPE.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <cstdint>

namespace XRW {

// sendfile has no MSG_NOSIGNAL: a write to a socket or pipe whose reader has gone (or that
// was shut down) raises SIGPIPE, whose default action ends the process. send() therefore
// blocks SIGPIPE in the calling thread for the call, takes back (sigtimedwait, without
// waiting) the one SIGPIPE that its own failed call raised, and restores the thread's mask:
// the process's signal dispositions are never touched, and a SIGPIPE that was pending before
// the call stays pending. Stateless; any thread.
class XRW_KIT_API XRWSendFile {
public:
    // Sends `length` bytes of `file` from `offset` (the file's own offset is not used or
    // moved) into `out`, blocking until they all went, the file ended, or a call failed;
    // *sent receives the bytes that went, whatever the result. Returns 0 when all `length`
    // went or the file ended first (*sent < length then); otherwise the errno value of the
    // failed call: EPIPE when the reader has gone or `out` was shut down, or one for which
    // unsupported() holds when the kernel cannot send between these two descriptors.
    static int send(int file, std::uint64_t offset, std::uint64_t length, int out,
                    std::uint64_t* sent);

    // Whether `error` from send() means the kernel cannot send from this file to this
    // descriptor (the bytes can still go through a buffer).
    static bool unsupported(int error);
    // Whether `error` from send() is a failure of `out` (the reader has gone, the socket was
    // shut down or reset) rather than of the file or the call.
    static bool outputFailed(int error);
};

} // namespace XRW
