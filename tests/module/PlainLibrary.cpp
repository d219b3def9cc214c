// SPDX-License-Identifier: Apache-2.0
// A shared library that is not a module: it exports a function and no descriptor.
#include "tests/support/DynamicLibrary.h"

extern "C" XRW_TEST_MODULE_EXPORT int xrwPlainLibraryAnswer() {
    return 42;
}
