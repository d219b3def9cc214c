// SPDX-License-Identifier: Apache-2.0
// Repeats a system call for as long as a signal interrupts it (EINTR).
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <cerrno>
#include <utility>

namespace XRW {

// Calls `call` until its result is non-negative or errno is something other than EINTR, and
// returns the last result (errno then still says why it failed). For calls that fail with a
// negative result and errno: open, read, write, recv, send, poll, waitpid. Never for close,
// which must not be retried.
template <typename Call> auto retryOnInterrupt(Call&& call) -> decltype(call()) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

} // namespace XRW
