// SPDX-License-Identifier: Apache-2.0
// A shared library that is not a module: it exports a function and no descriptor. Built
// with XRW_TEST_LINKS_MODULE it uses the descriptor of a module it links.
#include "tests/support/DynamicLibrary.h"

#if defined(XRW_TEST_LINKS_MODULE)
#include "xrw/module/XRWModuleDescriptor.h"

extern "C" const XRW::XRWModuleDescriptor* const xrw_module_descriptor;
#endif

extern "C" XRW_TEST_MODULE_EXPORT int xrwPlainLibraryAnswer() {
#if defined(XRW_TEST_LINKS_MODULE)
    return xrw_module_descriptor == nullptr ? 0 : 42;
#else
    return 42;
#endif
}
