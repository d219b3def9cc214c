// SPDX-License-Identifier: Apache-2.0
// The outcome of loading one module: whether it is in use, and why not.
#pragma once

#include "xrw/module/XRWModuleInfo.h"
#include "xrw/runtime/XRWExport.h"

#include <string>
#include <vector>

namespace XRW {

// ok: the module is loaded and its registrations are in place. Otherwise `reason` says why
// it is not, naming the path: the loader's own error text when the file cannot be loaded,
// "not an XRW module" when it has no descriptor, or the library versions when it was built
// against an incompatible one. `module` is filled once the descriptor was read. `warnings`
// are the module's registration problems (Duplicate, EmptyCreator, a wrongly declared
// parameter schema; see XRWRegistrationReport::message) and a module that was loaded
// already: the module is in use, but the host should show them.
struct XRW_KIT_API XRWModuleLoadResult {
    bool ok = false;
    std::string path;
    std::string reason;
    XRWModuleInfo module;
    std::vector<std::string> warnings;

    explicit operator bool() const { return ok; }
};

} // namespace XRW
