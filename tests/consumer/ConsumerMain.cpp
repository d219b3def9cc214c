// SPDX-License-Identifier: Apache-2.0
// Loads the consumer module, runs its Backup haul from the kit (once to the end, once
// cancelled before it starts), and checks that unloading the module takes its registration
// out again. Exit status 0 when all of it worked.
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWRequestHandlerPrototype.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdio>
#include <dlfcn.h>

namespace {

using namespace XRW;

// Keeps the latest report of each kind for main() to read after start() returns. The initial
// values describe a run that reported nothing, so silence cannot pass for success.
class Handler : public XRWRequestHandlerPrototype {
public:
    void onComplete(const XRWRequestErrorData& result) override {
        completed = true;
        code = result.m_code;
        text = result.m_text;
    }
    void onProgress(std::uint64_t done, std::uint64_t total) override {
        lastDone = done;
        lastTotal = total;
    }

    bool completed = false;
    int code = -1;
    std::string text;
    std::uint64_t lastDone = 0;
    std::uint64_t lastTotal = 0;
};

// Returns the exit status, so main() can print and leave in one statement.
int fail(const char* what) {
    std::fprintf(stderr, "xrw-consumer: %s\n", what);
    return 1;
}

} // namespace

int main() {
    XRWHaulControlFactory& kit = XRWFunctionality<XRWHaulControlFactory>::kit();
    // Loading runs the module's static constructors, which register its creators with the kit.
    // RTLD_NOW makes an unresolved symbol fail here, not in the middle of a haul.
    void* module = ::dlopen(CONSUMER_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "xrw-consumer: %s\n", ::dlerror());
        return 1;
    }
    // Declared outside the block below because its byte count is printed after the module is gone.
    boost::intrusive_ptr<Handler> handler(new Handler());
    {
        // The control's code lives in the module, so this block must end and release it before
        // dlclose(); destroying it later would run unmapped code.
        boost::shared_ptr<XRWHaulControl> control = kit.getBackupControl(
            XRWEID(), boost::intrusive_ptr<XRWAccessProviderPrototype>(), "consumer");
        if (!control) {
            return fail("the module registered no Backup control named 'consumer'");
        }
        boost::shared_ptr<XRWConnectionInfo> from =
            boost::make_shared<XRWConnectionInfo>("local", "consumer-source");
        boost::shared_ptr<XRWConnectionInfo> to =
            boost::make_shared<XRWConnectionInfo>("local", "consumer-sink");
        int result = control->async(handler, "")
                         ->start(from, boost::shared_ptr<XRWHaulSerializerBaseParams>(), to,
                                 boost::shared_ptr<XRWHaulSerializerBaseParams>());
        // The handler is read straight after start(), so onComplete must have been called by then.
        // A zero result alone is not enough.
        if (result != 0 || !handler->completed || handler->code != 0) {
            std::fprintf(stderr, "xrw-consumer: haul failed (%d): %s\n", handler->code,
                         handler->text.c_str());
            return 1;
        }
        // The zero test is needed because a run without any progress report would leave 0 equal to
        // 0.
        if (handler->lastDone == 0 || handler->lastDone != handler->lastTotal) {
            return fail("no complete progress report arrived");
        }
        // A cancelled request stays cancelled: the next run ends at once with the code and
        // text of a cancelled haul.
        control->cancel();
        // A fresh handler, since the first already holds completed and code 0 and would hide a
        // missing callback.
        boost::intrusive_ptr<Handler> cancelled(new Handler());
        control->async(cancelled, "")
            ->start(from, boost::shared_ptr<XRWHaulSerializerBaseParams>(), to,
                    boost::shared_ptr<XRWHaulSerializerBaseParams>());
        if (!cancelled->completed || cancelled->code != XRWCancellation::m_cancelledCode ||
            cancelled->text != "cancelled") {
            std::fprintf(stderr, "xrw-consumer: the cancelled haul ended with %d: %s\n",
                         cancelled->code, cancelled->text.c_str());
            return 1;
        }
    }
    if (::dlclose(module) != 0) {
        return fail("cannot unload the module");
    }
    // The kit outlives the module, so a creator left behind would point into unloaded code. The
    // lookup has to come back empty.
    if (kit.getBackupControlLocal(boost::intrusive_ptr<XRWAccessProviderPrototype>(), "consumer")) {
        return fail("the module's registration outlived the module");
    }
    std::printf("xrw-consumer: haul moved %llu bytes; the module's registration went with it\n",
                static_cast<unsigned long long>(handler->lastDone));
    return 0;
}
