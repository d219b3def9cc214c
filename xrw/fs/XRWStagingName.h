// SPDX-License-Identifier: Apache-2.0
// The names of the temporaries a haul writes beside what it replaces: one maker for files,
// directories and trees.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <cstddef>
#include <string>

namespace XRW {

// ".NAME.xrw-XXXXXX": hidden, marked as ours, six random characters from [0-9A-Za-z], and
// kept within NAME_MAX however long NAME is (NAME is cut). The name is not reserved: the
// caller creates it with O_EXCL or mkdir and takes another on EEXIST. Thread-safe.
class XRW_KIT_API XRWStagingName {
public:
    // The marker between NAME and the random characters.
    static const char* marker() { return ".xrw-"; }
    static const std::size_t m_randomLength = 6;

    // A new candidate for `finalName` (a name, no '/').
    static std::string make(const std::string& finalName);
    // What every candidate for `finalName` starts with (make() less the random characters).
    static std::string prefix(const std::string& finalName);
};

} // namespace XRW
