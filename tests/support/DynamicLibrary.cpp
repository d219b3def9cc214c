// SPDX-License-Identifier: Apache-2.0
#include "tests/support/DynamicLibrary.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#endif

namespace XRWTest {

#if defined(_WIN32)

// Wraps the platform's loader behind one set of functions, with a Windows and a POSIX version
// chosen at compile time. A handle from openLibrary goes to librarySymbol and finally to
// closeLibrary, while the two loaded-or-not queries leave the reference count as they found it.
// libraryError reads the loader's own last error, so it must be called straight after the failure.
void* openLibrary(const char* path) {
    return reinterpret_cast<void*>(::LoadLibraryA(path));
}

bool closeLibrary(void* library) {
    return ::FreeLibrary(reinterpret_cast<HMODULE>(library)) != 0;
}

void* librarySymbol(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

bool libraryIsLoaded(const char* path) {
    HMODULE module = nullptr;
    // The flag keeps the reference count unchanged, so there is nothing to release afterwards.
    return ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path, &module) != 0;
}

bool projectLibraryIsLoaded(const char* name) {
    return libraryIsLoaded((std::string(name) + ".dll").c_str());
}

std::string libraryError() {
    // Read first, since the calls below may overwrite the thread's last error.
    DWORD code = ::GetLastError();
    char text[512];
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, code, 0, text, sizeof text, nullptr);
    // System messages end in a line break, which would split the returned text before the error
    // number.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) {
        --length;
    }
    return std::string(text, length) + " (error " + std::to_string(code) + ")";
}

#else

void* openLibrary(const char* path) {
    return ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

bool closeLibrary(void* library) {
    return ::dlclose(library) == 0;
}

void* librarySymbol(void* library, const char* name) {
    return ::dlsym(library, name);
}

bool libraryIsLoaded(const char* path) {
    // RTLD_NOLOAD loads nothing, but success still adds a reference. The dlclose below gives it
    // back; without it the library could never be unloaded.
    void* library = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return false;
    }
    ::dlclose(library);
    return true;
}

bool projectLibraryIsLoaded(const char* name) {
    struct Search {
        std::string file;
        bool found;
    } search{"lib" + std::string(name) + ".so", false};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* wanted = static_cast<Search*>(data);
            const char* path = info->dlpi_name;
            const char* slash = path != nullptr ? std::strrchr(path, '/') : nullptr;
            const char* file = slash != nullptr ? slash + 1 : path;
            // Only the start of the file name is compared, so a versioned libXRWHaulControl.so.1
            // matches too, while the ".so" in the wanted name rules out libXRWHaulControlExtra.so.
            if (file != nullptr &&
                std::strncmp(file, wanted->file.c_str(), wanted->file.size()) == 0) {
                wanted->found = true;
            }
            return 0;
        },
        &search);
    return search.found;
}

std::string libraryError() {
    // dlerror clears the error as it returns it, so a second call in a row gives an empty text.
    const char* text = ::dlerror();
    return text != nullptr ? text : "";
}

#endif

} // namespace XRWTest
