// SPDX-License-Identifier: Apache-2.0
// Loads the example module and runs its haul: example-copy SOURCE DESTINATION. Ctrl-C is not
// handled here; a host would call control->cancel() from its signal handling thread.
#include "ExampleParams.h"

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <boost/make_shared.hpp>

#include <cstdio>
#include <dlfcn.h>

using namespace XRW;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: example-copy SOURCE DESTINATION\n");
        return 2;
    }
    void* module = ::dlopen(EXAMPLE_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "example-copy: %s\n", ::dlerror());
        return 1;
    }
    boost::shared_ptr<XRWHaulControl> control =
        XRWFunctionality<XRWHaulControlFactory>::kit().getBackupControlLocal(
            boost::intrusive_ptr<XRWAccessProviderPrototype>(), "example");
    if (!control) {
        std::fprintf(stderr, "example-copy: the example module is not loaded\n");
        return 1;
    }
    control->timeout(60, false); // give up on a haul that takes longer than a minute
    boost::shared_ptr<XRWConnectionInfo> here =
        boost::make_shared<XRWConnectionInfo>("local", "here");
    int code = control->start(here, boost::make_shared<ExampleParams>(argv[1]), here,
                              boost::make_shared<ExampleParams>(argv[2]));
    control.reset(); // the module's code must outlive every object it made
    ::dlclose(module);
    if (code != 0) {
        std::fprintf(stderr, "example-copy: %s (%d)\n", getErrorMessage(), code);
        return 1;
    }
    std::printf("example-copy: copied '%s' to '%s'\n", argv[1], argv[2]);
    return 0;
}
