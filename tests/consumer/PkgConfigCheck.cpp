// SPDX-License-Identifier: Apache-2.0
// Built with the flags of `pkg-config --cflags --libs xrwhaulcontrol` only: the header
// paths and both libraries must be found through the installed .pc file.
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"

#include <cstdio>

int main() {
    using namespace XRW;
    XRWHaulControlFactory& kit = XRWFunctionality<XRWHaulControlFactory>::kit();
    if (kit.getFileControlLocal(boost::intrusive_ptr<XRWAccessProviderPrototype>(), "none")) {
        return 1;
    }
    std::printf("xrw-pkgconfig-check: the kit is reachable\n");
    return 0;
}
