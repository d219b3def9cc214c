// SPDX-License-Identifier: Apache-2.0
// Prints XRWModuleLoader::defaultDirectory(), for the test that runs it against a copy of
// the library in another prefix.
#include "xrw/module/XRWModuleLoader.h"

#include <cstdio>

int main() {
    std::printf("%s\n", XRW::XRWModuleLoader::defaultDirectory().c_str());
    return 0;
}
