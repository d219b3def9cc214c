// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWRemoteHauls.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef XRW_HAUL_VERSION
#define XRW_HAUL_VERSION "unknown"
#endif

namespace XRW {

namespace {

// The directories the dynamic linker searches for the program's own libraries, in its
// order (LD_LIBRARY_PATH, then the program's run path, then the system's), with $ORIGIN
// expanded. The plugin is looked for there by a full path rather than by dlopen with a plain
// name, which would search the run path of whichever object calls dlopen: a sanitizer's
// runtime wraps dlopen, and its own object has none. An empty entry (CMake pads a build
// tree's run path with ':') would name the current directory and is left out.
std::vector<std::string> librarySearchPath() {
    std::vector<std::string> directories;
    void* program = dlopen(nullptr, RTLD_LAZY);
    if (program == nullptr) {
        return directories;
    }
    Dl_serinfo size;
    if (dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0) {
        std::unique_ptr<Dl_serinfo, void (*)(void*)> info(
            static_cast<Dl_serinfo*>(std::malloc(size.dls_size)), std::free);
        if (info) {
            info->dls_size = size.dls_size;
            info->dls_cnt = size.dls_cnt;
            if (dlinfo(program, RTLD_DI_SERINFO, info.get()) == 0) {
                for (unsigned int index = 0; index < info->dls_cnt; ++index) {
                    const char* name = info->dls_serpath[index].dls_name;
                    if (name != nullptr && name[0] != '\0') {
                        directories.emplace_back(name);
                    }
                }
            }
        }
    }
    dlclose(program);
    return directories;
}

} // namespace

std::unique_ptr<XRWRemoteHauls> XRWRemoteHauls::load(std::string& error) {
    const std::string prefix =
        "EID:PATH: cannot use " XRW_REMOTE_HAULS_PLUGIN ", the support for hauls between hosts";
    std::string file;
    for (const std::string& directory : librarySearchPath()) {
        const std::string candidate = directory + "/" XRW_REMOTE_HAULS_PLUGIN;
        struct stat status;
        if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            file = candidate;
            break;
        }
    }
    if (file.empty()) {
        error = prefix + ": it is not in the runner's library path";
        return nullptr;
    }
    // Loaded once; dlopen hands out the same handle again.
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = dlerror();
        error = prefix + ": " + (text != nullptr ? text : "unknown error");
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
