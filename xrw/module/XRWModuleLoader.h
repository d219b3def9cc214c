// SPDX-License-Identifier: Apache-2.0
// The host side of modules: loading shared objects, checking their descriptor, the search path.
#pragma once

#include "xrw/module/XRWModuleInfo.h"
#include "xrw/module/XRWModuleLoadResult.h"
#include "xrw/runtime/XRWExport.h"

#include <string>
#include <vector>

namespace XRW {

// Loads modules with dlopen (every symbol resolved at once, kept local to the module),
// and keeps those it accepts: a file that cannot be loaded is reported with the system's
// error text; one without the `xrw_module_descriptor` symbol of XRW_MODULE, or one built
// against an incompatible library version (XRWModuleInfo::compatible), is closed again and
// refused with a message naming its path and the reason.
//
// The search path is the directories of XRW_MODULE_PATH (colon-separated, empty entries
// skipped; ignored in a set-user-ID or set-group-ID process), then defaultDirectory().
// loadAll() loads every "*.so" regular file of each directory in name order; a file name
// already loaded from an earlier directory is skipped, so the first directory wins (as
// with PATH).
//
// The loader owns what it loaded: unload() and the destructor close the modules again,
// newest first, which takes their creators out of the kit and their entries out of the
// catalog. Everything a module made (controls, endpoints) must be gone before then.
// Loading and unloading register into the kit: no kit lookup may overlap them, and one
// thread at a time uses a loader.
class XRW_KIT_API XRWModuleLoader {
public:
    XRWModuleLoader();
    ~XRWModuleLoader();
    XRWModuleLoader(const XRWModuleLoader&) = delete;
    XRWModuleLoader& operator=(const XRWModuleLoader&) = delete;

    // Loads the module at `path` (a path without '/' means a file in the current directory,
    // never a library search). Loading a file this loader holds already is ok, with a
    // warning, and changes nothing.
    XRWModuleLoadResult load(const std::string& path);

    // Loads every module of searchPath(), or of `directories`; a directory that does not
    // exist is skipped silently, one that cannot be read gives a failed result.
    std::vector<XRWModuleLoadResult> loadAll();
    std::vector<XRWModuleLoadResult> loadAll(const std::vector<std::string>& directories);

    // Closes the module loaded from `path` (as given to load or found by loadAll); false
    // when this loader holds none.
    bool unload(const std::string& path);
    // Closes every module, newest first.
    void unloadAll();

    // The modules held, in load order.
    std::vector<XRWModuleInfo> modules() const;

    // XRW_MODULE_PATH's directories, then defaultDirectory().
    static std::vector<std::string> searchPath();

    // `<libdir>/xrw/modules` of the installation this library belongs to, found from where
    // the loaded libXRWHaulKit is (so a relocated prefix works); empty when that cannot
    // be found out.
    static std::string defaultDirectory();

private:
    struct Module {
        std::string path;
        void* handle;
        XRWModuleInfo info;
    };
    std::vector<Module> m_modules;
};

} // namespace XRW
