// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWRemoteHauls.h"

#include <cstring>
#include <dlfcn.h>

#ifndef XRW_HAUL_VERSION
#define XRW_HAUL_VERSION "unknown"
#endif

namespace XRW {

std::unique_ptr<XRWRemoteHauls> XRWRemoteHauls::load(std::string& error) {
    const std::string prefix =
        "EID:PATH: cannot use " XRW_REMOTE_HAULS_PLUGIN ", the support for hauls between hosts";
    // A plain name: the dynamic linker looks in the runner's run path, where the build and
    // the installation put the plugin. Loaded once; dlopen hands out the same handle again.
    dlerror();
    void* handle = dlopen(XRW_REMOTE_HAULS_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        error = prefix + " (the agent component may not be installed): " +
                (text != nullptr ? text : "unknown error");
        return nullptr;
    }
    const char* const* version =
        static_cast<const char* const*>(dlsym(handle, XRW_REMOTE_HAULS_VERSION_SYMBOL));
    using Create = XRWRemoteHauls* (*)();
    Create create = reinterpret_cast<Create>(dlsym(handle, XRW_REMOTE_HAULS_CREATE_SYMBOL));
    if (version == nullptr || *version == nullptr || create == nullptr) {
        error = prefix + ": it is not the runner's plugin (no " XRW_REMOTE_HAULS_CREATE_SYMBOL
                         " or " XRW_REMOTE_HAULS_VERSION_SYMBOL ")";
        return nullptr;
    }
    if (std::strcmp(*version, XRW_HAUL_VERSION) != 0) {
        error = prefix + ": it is version " + *version + ", this xrw-haul " XRW_HAUL_VERSION;
        return nullptr;
    }
    std::unique_ptr<XRWRemoteHauls> hauls(create());
    if (!hauls) {
        error = prefix + ": it could not be set up";
    }
    return hauls;
}

} // namespace XRW
