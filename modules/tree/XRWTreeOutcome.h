// SPDX-License-Identifier: Apache-2.0
// What one backup or restore of a directory tree did: the failure, the warnings and the
// amounts moved.
#pragma once

#include "xrw/module/XRWStatus.h"
#include "xrw/stream/XRWHaulResults.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace XRW {

// A run succeeded when `code` is 0. Otherwise `error` says why in one line that names the
// entry concerned (ECANCELED and "cancelled" when the run was stopped by its caller).
// Warnings are damage that did not stop the run: a file that changed or vanished while it
// was read, a directory on another file system that was not descended into, an owner or
// attribute that could not be restored. Names in texts are shown with bytes that are not
// printable written as \ooo octal, as ls -b does.
struct XRWTreeOutcome {
    int code = 0;
    std::string error;
    std::vector<std::string> warnings;
    std::uint64_t entries = 0;      // archive entries written or restored
    std::uint64_t dataBytes = 0;    // bytes of file content read or written (holes excluded)
    std::uint64_t archiveBytes = 0; // bytes of archive produced or consumed

    bool ok() const { return code == 0; }
    bool cancelled() const { return code == ECANCELED; }

    // Success, or `code` with `error` as the text.
    XRWStatus status() const;
    // Logs each warning at level 2.
    void logWarnings() const;
    // "entries", "bytes" (dataBytes) and "warnings" (one a line, each ending with a newline;
    // empty when there were none).
    void addResults(XRWHaulResults& results) const;
};

} // namespace XRW
