// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWModuleInfo.h"

#include <cinttypes>
#include <cstdio>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace XRW {

namespace {

// A descriptor string may be null, and constructing std::string from a null pointer is undefined,
// so null becomes an empty string.
std::string text(const char* value) {
    return value == nullptr ? std::string() : std::string(value);
}

// Decimal text through snprintf: decimal's digit table is a unique-bound symbol that
// would keep the library from ever being unloaded.
std::string decimal(std::uint32_t value) {
    // The largest 32-bit value, 4294967295, takes 10 digits and a terminator, 11 of the 16 bytes,
    // so the text is not cut off.
    char text[16];
    std::snprintf(text, sizeof text, "%" PRIu32, value);
    return text;
}

std::string versionText(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
    return decimal(major) + "." + decimal(minor) + "." + decimal(patch);
}

} // namespace

XRWModuleInfo XRWModuleInfo::from(const XRWModuleDescriptor& descriptor) {
    XRWModuleInfo info;
    info.abi = descriptor.abi;
    // Another interface number may mean another layout: nothing past `abi` is read then.
    if (descriptor.abi == XRW_MODULE_ABI) {
        info.libraryMajor = descriptor.libraryMajor;
        info.libraryMinor = descriptor.libraryMinor;
        info.libraryPatch = descriptor.libraryPatch;
        info.libraryVersion = text(descriptor.libraryVersion);
        info.name = text(descriptor.name);
        info.version = text(descriptor.version);
        info.licence = text(descriptor.licence);
        info.description = text(descriptor.description);
    }
#if !defined(_WIN32)
    Dl_info where;
    // Only the descriptor's address is used, so the path is found even when the interface number
    // differs. dli_fname belongs to the dynamic loader, and the assignment copies it so that it
    // outlives the module.
    if (dladdr(&descriptor, &where) != 0 && where.dli_fname != nullptr) {
        info.path = where.dli_fname;
    }
#endif
    return info;
}

bool XRWModuleInfo::compatible(const XRWModuleDescriptor& descriptor, std::string* reason) {
    std::string why;
    const std::string running =
        versionText(XRW_VERSION_MAJOR, XRW_VERSION_MINOR, XRW_VERSION_PATCH);
    if (descriptor.abi != XRW_MODULE_ABI) {
        why = "built for module interface " + decimal(descriptor.abi) +
              ", this library has module interface " + decimal(XRW_MODULE_ABI);
    } else {
        const std::string built =
            versionText(descriptor.libraryMajor, descriptor.libraryMinor, descriptor.libraryPatch);
        if (descriptor.libraryMajor != XRW_VERSION_MAJOR) {
            why = "built against XRWHaulControl " + built + ", this is " + running +
                  " (major versions differ)";
        } else if (descriptor.libraryMinor > XRW_VERSION_MINOR) {
            why = "built against XRWHaulControl " + built + ", newer than this library " + running;
        }
    }
    // Each failed check above leaves a non-empty text, so an empty one means compatible; *reason
    // is then left untouched.
    if (why.empty()) {
        return true;
    }
    if (reason != nullptr) {
        *reason = why;
    }
    return false;
}

std::string XRWModuleInfo::label() const {
    // The name is also empty when from() met another interface number and copied no strings.
    if (name.empty()) {
        return "(unnamed module)";
    }
    return version.empty() ? name : name + " " + version;
}

} // namespace XRW
