// SPDX-License-Identifier: Apache-2.0
// Loads the runner's --config file with a bound on its size.
#pragma once

#include <cstddef>
#include <string>

namespace XRW {

// The configuration is a few lines of text; a file larger than `maxBytes` (a device such
// as /dev/zero, a log given by mistake) is refused after reading at most maxBytes + 1
// bytes, so no input makes the runner allocate more than that.
class XRWConfigurationLoader {
public:
    static const std::size_t maxBytes = 1024 * 1024;

    // Reads and parses `path` and makes it the process's configuration. Returns true, or
    // false with the reason (naming the path, or the malformed line) in `error`.
    static bool load(const std::string& path, std::string& error);
};

} // namespace XRW
