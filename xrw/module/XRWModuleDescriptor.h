// SPDX-License-Identifier: Apache-2.0
// What a module says about itself, and XRW_MODULE, the one declaration that exports it.
#pragma once

#include "xrw/module/XRWVersion.h"
#include "xrw/runtime/XRWExport.h"

#include <cstdint>

namespace XRW {

// The data behind the symbol `xrw_module_descriptor` that every module exports (made by
// XRW_MODULE). Plain C layout: `abi` comes first and the loader reads nothing else unless it
// equals the library's XRW_MODULE_ABI, so a later layout can still be refused cleanly. The
// library* fields are the XRWHaulControl version the module was compiled against
// (XRWVersion.h at the time). The strings are static and owned by the module: copy them
// (XRWModuleInfo) before the module may be unloaded.
struct XRWModuleDescriptor {
    std::uint32_t abi;
    std::uint32_t libraryMajor;
    std::uint32_t libraryMinor;
    std::uint32_t libraryPatch;
    const char* libraryVersion; // "MAJOR.MINOR.PATCH"
    const char* name;           // the module's name, e.g. "file"
    const char* version;        // the module's own version, e.g. "1.2.0"
    const char* licence;        // an SPDX expression, e.g. "Apache-2.0"
    const char* description;    // one line, e.g. "Copies one file atomically"
};

// The name of the symbol the loader looks up.
#define XRW_MODULE_DESCRIPTOR_SYMBOL "xrw_module_descriptor"

// This module's own descriptor, defined by XRW_MODULE in the same shared object. Hidden, so
// each module reaches its own descriptor even when several are loaded (no interposition).
namespace XRWThisModule {
#if defined(__GNUC__) && !defined(_WIN32)
__attribute__((visibility("hidden")))
#endif
const XRWModuleDescriptor&
descriptor();
} // namespace XRWThisModule

} // namespace XRW

#if defined(_WIN32)
#define XRW_MODULE_EXPORT __declspec(dllexport)
#else
#define XRW_MODULE_EXPORT __attribute__((visibility("default")))
#endif

// Where the exported descriptor pointer lives. Every module exports one of that name, and a
// module may also be linked into a program (the file module into xrw-haul), so one copy is
// in the global scope while others are opened beside it; AddressSanitizer would take the
// second for a violation of the one-definition rule. A section of its own (still read-only
// after relocation) keeps the symbol out of that instrumentation, which GCC skips for
// globals in a named section and Clang leaves out by the attribute.
#if defined(__clang__) && !defined(_WIN32)
#define XRW_MODULE_DESCRIPTOR_PLACEMENT __attribute__((no_sanitize("address")))
#elif defined(__GNUC__) && !defined(_WIN32)
#define XRW_MODULE_DESCRIPTOR_PLACEMENT                                                            \
    __attribute__((section(".data.rel.ro.xrw_module_descriptor")))
#else
#define XRW_MODULE_DESCRIPTOR_PLACEMENT
#endif

// One declaration per module, at global scope in one of its source files:
//
//   XRW_MODULE("file", "1.0.0", "Apache-2.0", "Copies one file atomically");
//
// Defines the module's descriptor (with the library version from XRWVersion.h), exports a
// pointer to it as the C symbol `xrw_module_descriptor` that XRWModuleLoader looks up, and
// defines XRW::XRWThisModule::descriptor() for XRWModuleRegistration. The arguments are
// string literals. Everything is constant-initialised: the descriptor can be read before
// the module's static constructors run.
#define XRW_MODULE(moduleName, moduleVersion, moduleLicence, moduleDescription)                    \
    namespace {                                                                                    \
    constexpr ::XRW::XRWModuleDescriptor xrwModuleDescriptorData =                                 \
        {XRW_MODULE_ABI,    XRW_VERSION_MAJOR,  XRW_VERSION_MINOR,                                 \
         XRW_VERSION_PATCH, XRW_VERSION_STRING, moduleName,                                        \
         moduleVersion,     moduleLicence,      moduleDescription};                                \
    }                                                                                              \
    const ::XRW::XRWModuleDescriptor& ::XRW::XRWThisModule::descriptor() {                         \
        return xrwModuleDescriptorData;                                                            \
    }                                                                                              \
    extern "C" {                                                                                   \
    XRW_MODULE_EXPORT extern const ::XRW::XRWModuleDescriptor* const xrw_module_descriptor;        \
    }                                                                                              \
    XRW_MODULE_DESCRIPTOR_PLACEMENT const ::XRW::XRWModuleDescriptor* const                        \
        xrw_module_descriptor = &xrwModuleDescriptorData
