// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWModuleLoader.h"

#include "xrw/module/XRWModuleCatalog.h"
#include "xrw/module/XRWModuleDescriptor.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#ifndef XRW_MODULE_LIBRARY_SUBDIR
// A build may define its own value. It has to be a string literal without a leading slash, because
// defaultDirectory() joins it to "/" at compile time.
#define XRW_MODULE_LIBRARY_SUBDIR "xrw/modules"
#endif

namespace XRW {

namespace {

// dlerror() clears the error it returns, so this has to be called once, directly after the failed
// call and before any other dl function.
std::string lastDlError() {
    const char* text = dlerror();
    return text == nullptr ? std::string("unknown error") : std::string(text);
}

// The descriptor `handle` itself defines, or null: a symbol of the same name found in one
// of its dependencies (another module it links) does not make it a module.
const XRWModuleDescriptor* descriptorOf(void* handle) {
    dlerror();
    void* symbol = dlsym(handle, XRW_MODULE_DESCRIPTOR_SYMBOL);
    if (symbol == nullptr) {
        return nullptr;
    }
    struct link_map* own = nullptr;
    struct link_map* holder = nullptr;
    Dl_info where;
    // dlsym on a handle also searches the object's dependencies. The link map of the opened object
    // is therefore compared with that of the object holding the symbol: if B has no descriptor but
    // links module A, the symbol lies in A, the maps differ and B is turned down.
    if (dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 ||
        dladdr1(symbol, &where, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 ||
        own != holder) {
        return nullptr;
    }
    // The symbol is the exported pointer variable, so dlsym gives the address of a pointer, which
    // is read once to reach the descriptor.
    return *static_cast<const XRWModuleDescriptor* const*>(symbol);
}

// The size test comes first because the subtraction would wrap around for a text shorter than the
// ending.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

XRWModuleLoader::XRWModuleLoader() = default;

XRWModuleLoader::~XRWModuleLoader() {
    unloadAll();
}

// Opening the file runs the module's static constructors, so its registrations happen before the
// descriptor is checked. Each path that gives up after a successful dlopen therefore calls
// dlclose, which lets the module's destructors take the registrations back. On success the handle
// moves into m_modules, and unload() or unloadAll() releases it.
XRWModuleLoadResult XRWModuleLoader::load(const std::string& path) {
    XRWModuleLoadResult result;
    result.path = path;
    if (path.empty()) {
        result.reason = "cannot load a module: the path is empty";
        return result;
    }
    // A name without '/' would make dlopen search the library path: load the file named.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    dlerror();
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        result.reason = "cannot load module " + path + ": " + lastDlError();
        return result;
    }
    // dlopen returns the same handle for an object that is already open and counts one more
    // reference. That extra reference is dropped, so one unload() is still enough, and it has to
    // name the path of the first load.
    for (const Module& held : m_modules) {
        if (held.handle == handle) {
            dlclose(handle);
            result.ok = true;
            result.module = held.info;
            result.warnings.push_back("module " + path + " is loaded already (from " + held.path +
                                      ")");
            return result;
        }
    }
    const XRWModuleDescriptor* descriptor = descriptorOf(handle);
    if (descriptor == nullptr) {
        dlclose(handle);
        result.reason = path + " is not an XRW module: it has no " XRW_MODULE_DESCRIPTOR_SYMBOL
                               " symbol (declare one with XRW_MODULE)";
        return result;
    }
    // The descriptor lies inside the module, so it is copied before any dlclose; the messages
    // below use the copy.
    result.module = XRWModuleInfo::from(*descriptor);
    std::string why;
    if (!XRWModuleInfo::compatible(*descriptor, &why)) {
        dlclose(handle);
        result.reason = "cannot use module " + path;
        if (!result.module.name.empty()) {
            result.reason += " (" + result.module.label() + ")";
        }
        result.reason += ": " + why;
        return result;
    }
    // The reports were made while dlopen ran the constructors, so they are complete by now. They
    // become warnings and do not fail the load.
    for (const XRWRegistrationReport& problem :
         XRWModuleCatalog::instance().problems(*descriptor)) {
        result.warnings.push_back(problem.message());
    }
    try {
        m_modules.push_back(Module{path, handle, result.module});
    } catch (...) {
        // Without an entry in m_modules nothing would release this handle later.
        dlclose(handle);
        throw;
    }
    result.ok = true;
    return result;
}

std::vector<XRWModuleLoadResult> XRWModuleLoader::loadAll() {
    return loadAll(searchPath());
}

std::vector<XRWModuleLoadResult>
XRWModuleLoader::loadAll(const std::vector<std::string>& directories) {
    std::vector<XRWModuleLoadResult> results;
    std::set<std::string> seen;
    for (const std::string& directory : directories) {
        std::unique_ptr<DIR, int (*)(DIR*)> stream(opendir(directory.c_str()), closedir);
        if (!stream) {
            // A directory that does not exist is normal for a search path and is skipped silently;
            // other failures, such as missing permission, are reported as a result with the
            // directory as its path.
            if (errno != ENOENT && errno != ENOTDIR) {
                XRWModuleLoadResult failed;
                failed.path = directory;
                failed.reason =
                    "cannot read module directory " + directory + ": " + std::strerror(errno);
                results.push_back(failed);
            }
            continue;
        }
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* entry = readdir(stream.get())) {
            const std::string name = entry->d_name;
            // Skips "." and ".." with the other hidden names. A versioned name such as "file.so.1"
            // does not match either.
            if (name[0] != '.' && endsWith(name, ".so")) {
                names.push_back(name);
            }
        }
        // readdir gives names in no fixed order; sorting makes the load order within a directory
        // repeatable.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = directory + (endsWith(directory, "/") ? "" : "/") + name;
            struct stat status;
            // stat follows symbolic links, so a link to a regular file counts. The name is
            // inserted last, only once the file qualifies, and the earliest directory wins: with
            // file.so in both a and b, only a/file.so is tried, even if loading it fails.
            if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
                !seen.insert(name).second) {
                continue;
            }
            results.push_back(load(path));
        }
    }
    return results;
}

bool XRWModuleLoader::unload(const std::string& path) {
    for (auto it = m_modules.begin(); it != m_modules.end(); ++it) {
        // Compares the text given to load(), so "file.so" and "./file.so" are different here.
        if (it->path == path) {
            void* handle = it->handle;
            // The entry goes before dlclose, which may run the module's destructors, so the list
            // does not show a module that is being torn down. The handle is copied first because
            // erase invalidates the iterator.
            m_modules.erase(it);
            dlclose(handle);
            return true;
        }
    }
    return false;
}

// Releases the modules in the reverse of their load order, taking each off the list before closing
// it.
void XRWModuleLoader::unloadAll() {
    while (!m_modules.empty()) {
        void* handle = m_modules.back().handle;
        m_modules.pop_back();
        dlclose(handle);
    }
}

std::vector<XRWModuleInfo> XRWModuleLoader::modules() const {
    std::vector<XRWModuleInfo> all;
    for (const Module& module : m_modules) {
        all.push_back(module.info);
    }
    return all;
}

std::vector<std::string> XRWModuleLoader::searchPath() {
    std::vector<std::string> directories;
    // Not taken from the environment of a set-user-ID or set-group-ID process.
    if (const char* variable = secure_getenv("XRW_MODULE_PATH")) {
        const std::string text = variable;
        std::size_t begin = 0;
        // Empty parts are skipped: "a::b" gives "a" from 0 to 1, nothing at 2, and "b" from 3 to
        // 4; then begin is 5, past the size of 4, and the loop ends.
        while (begin <= text.size()) {
            std::size_t end = text.find(':', begin);
            if (end == std::string::npos) {
                end = text.size();
            }
            if (end > begin) {
                directories.push_back(text.substr(begin, end - begin));
            }
            begin = end + 1;
        }
    }
    const std::string fallback = defaultDirectory();
    // The default directory comes last, so modules in the listed directories take precedence over
    // those of the same name in it. It is not added again if the variable names it with the same
    // text.
    if (!fallback.empty() &&
        std::find(directories.begin(), directories.end(), fallback) == directories.end()) {
        directories.push_back(fallback);
    }
    return directories;
}

std::string XRWModuleLoader::defaultDirectory() {
    Dl_info where;
    // The address of this function lies in the library itself, so dladdr names the file the
    // library was loaded from. Any failure gives an empty string, and searchPath() then adds no
    // default.
    if (dladdr(reinterpret_cast<void*>(&XRWModuleLoader::defaultDirectory), &where) == 0 ||
        where.dli_fname == nullptr) {
        return std::string();
    }
    const std::string library = where.dli_fname;
    const std::size_t slash = library.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : library.substr(0, slash);
    char resolved[PATH_MAX];
    // An empty directory means the library sits directly in "/". realpath makes the path absolute
    // and resolves links, so a later change of working directory does not affect it.
    if (realpath(directory.empty() ? "/" : directory.c_str(), resolved) == nullptr) {
        return std::string();
    }
    const std::string base = resolved;
    // With the default subdirectory, a library in /opt/lib gives /opt/lib/xrw/modules; a base of
    // "/" is dropped to avoid a double slash.
    return (base == "/" ? "" : base) + "/" XRW_MODULE_LIBRARY_SUBDIR;
}

} // namespace XRW
