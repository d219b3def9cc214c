// SPDX-License-Identifier: Apache-2.0
// Export macros: XRW_RUNTIME_API marks what the runtime library offers, XRW_API what the
// haul library offers, XRW_KIT_API what the module kit offers; everything else stays hidden.
// Each library defines its own XRW_BUILDING_* while it is compiled, so that on Windows it
// exports its own symbols and imports those of the libraries below it.
#pragma once

// Every public header includes this one, so a program compiled for an older language level
// stops here with the reason rather than deep inside a header.
#if (defined(_MSVC_LANG) && _MSVC_LANG < 201703L) || (!defined(_MSVC_LANG) && __cplusplus < 201703L)
#error "XRWHaulControl needs C++17 or later (compile with -std=c++17)"
#endif

#if defined(_WIN32)
#if defined(XRW_BUILDING_RUNTIME)
#define XRW_RUNTIME_API __declspec(dllexport)
#else
#define XRW_RUNTIME_API __declspec(dllimport)
#endif
#if defined(XRW_BUILDING_HAULCONTROL)
#define XRW_API __declspec(dllexport)
#else
#define XRW_API __declspec(dllimport)
#endif
#if defined(XRW_BUILDING_HAULKIT)
#define XRW_KIT_API __declspec(dllexport)
#else
#define XRW_KIT_API __declspec(dllimport)
#endif
// The explicit instantiation definitions of exported templates. GCC and Clang take the
// export or import attribute from the extern template declaration in the header, which the
// definition follows (repeating it there is an error); MSVC wants it on the definition.
#if defined(_MSC_VER)
#define XRW_TEMPLATE_API __declspec(dllexport)
#else
#define XRW_TEMPLATE_API
#endif
// printf format checking. MinGW's `printf` archetype means the Microsoft C library's
// formats, but libstdc++ selects MinGW's own C99 printf family, so formats are checked
// against that one (%zu, %lld, %llu are valid).
#if defined(__GNUC__)
#define XRW_PRINTF_FORMAT(formatIndex, firstArgument)                                              \
    __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#else
#define XRW_PRINTF_FORMAT(formatIndex, firstArgument)
#endif
#else
#define XRW_RUNTIME_API __attribute__((visibility("default")))
#define XRW_API __attribute__((visibility("default")))
#define XRW_KIT_API __attribute__((visibility("default")))
#define XRW_TEMPLATE_API
#define XRW_PRINTF_FORMAT(formatIndex, firstArgument)                                              \
    __attribute__((format(printf, formatIndex, firstArgument)))
#endif
