// Export macros: XRW_RUNTIME_API marks what the runtime library offers, XRW_API what the
// haul library offers; everything else stays hidden.
#pragma once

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
// The explicit instantiation definitions of exported templates: the export attribute
// travels with the extern template declaration in the header on ELF, with the
// definition on Windows.
#define XRW_TEMPLATE_API __declspec(dllexport)
#else
#define XRW_RUNTIME_API __attribute__((visibility("default")))
#define XRW_API __attribute__((visibility("default")))
#define XRW_TEMPLATE_API
#endif
