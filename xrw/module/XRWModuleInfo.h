// SPDX-License-Identifier: Apache-2.0
// A module's descriptor copied into strings the host owns, with the file it came from.
#pragma once

#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <string>

namespace XRW {

// Stays valid after the module is unloaded. `path` is the shared object the descriptor
// lives in (empty when it cannot be found out); `abi` and the library fields are those the
// module was compiled against.
struct XRW_KIT_API XRWModuleInfo {
    std::string name;
    std::string version;
    std::string licence;
    std::string description;
    std::string libraryVersion;
    std::uint32_t abi = 0;
    std::uint32_t libraryMajor = 0;
    std::uint32_t libraryMinor = 0;
    std::uint32_t libraryPatch = 0;
    std::string path;

    // A copy of `descriptor`; `path` is found from the descriptor's address (dladdr).
    static XRWModuleInfo from(const XRWModuleDescriptor& descriptor);

    // Whether a module built against this descriptor's library may be used with this
    // library: the same XRW_MODULE_ABI and major version, and a minor version no newer than
    // this library's. When it may not and `reason` is not null, *reason says why, e.g.
    // "built against XRWHaulControl 99.0.0, this is 0.1.0 (major versions differ)".
    static bool compatible(const XRWModuleDescriptor& descriptor, std::string* reason);

    // "name version" ("file 1.0.0").
    std::string label() const;
};

} // namespace XRW
