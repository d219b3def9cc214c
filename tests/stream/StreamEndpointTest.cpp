// SPDX-License-Identifier: Apache-2.0
// The hook endpoint base: each operation is one command that ends with the hook's outcome.
#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWRequestErrorData.h"
#include "xrw/runtime/XRWRequestHandlerPrototype.h"
#include "xrw/stream/XRWStreamSerializerLocal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace XRW;

// An endpoint whose create, init and finish hooks note their name and end with a code chosen by
// the test.
class HookedSource : public XRWStreamSerializerLocal {
public:
    int hookCode = 0;
    std::vector<std::string> calls;
    bool paramsStoredAtInit = false;

    int send(XRWBufferedChannelEnd&, XRWStreamContext&) override { return 0; }

protected:
    ~HookedSource() override = default;
    int onCreate() override { return hook("create"); }
    int onInit(boost::shared_ptr<XRWConnectionInfo>,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override {
        // The null check keeps two empty pointers from counting as a match; the same object must
        // already be stored when the hook runs.
        paramsStoredAtInit = params && getParams() == params;
        return hook("init");
    }
    int onFinish() override { return hook("finish"); }

private:
    // The error text is set only for a nonzero code, so a successful hook leaves the thread's text
    // as it was.
    int hook(const std::string& name) {
        calls.push_back(name);
        if (hookCode != 0) {
            setErrorMessage("%s failed: disk on fire", name.c_str());
        }
        return hookCode;
    }
};

// Keeps the outcomes in the order they arrive, one for each finished command.
class OutcomeHandler : public XRWRequestHandlerPrototype {
public:
    std::vector<XRWRequestErrorData> outcomes;
    void onComplete(const XRWRequestErrorData& result) override { outcomes.push_back(result); }
};

struct HookCase {
    const char* operation;
    int hookCode;
};

// Any name other than create or init runs finish. The result is the hook's code on a synchronous
// endpoint and 0 on one made asynchronous.
int runOperation(HookedSource& source, const std::string& operation) {
    if (operation == "create") {
        return source.create();
    }
    if (operation == "init") {
        return source.init(
            boost::shared_ptr<XRWConnectionInfo>(new XRWConnectionInfo()),
            boost::shared_ptr<XRWHaulSerializerBaseParams>(new XRWHaulSerializerBaseParams()));
    }
    return source.finish();
}

TEST(HaulEndpointLocal, EachOperationIsOneCommandEndedWithItsHooksOutcome) {
    const HookCase cases[] = {
        {"create", 0}, {"create", 17}, {"init", 0}, {"init", 17}, {"finish", 0}, {"finish", 17},
    };
    for (const HookCase& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " with hook code " + std::to_string(c.hookCode));
        // Success must come with an empty text even though an earlier case failed: create with 17
        // leaves a message behind, and init with 0 follows it.
        const std::string expectedText =
            c.hookCode == 0 ? "" : std::string(c.operation) + " failed: disk on fire";

        // Synchronous: the hook's code comes back.
        boost::intrusive_ptr<HookedSource> source(new HookedSource());
        source->hookCode = c.hookCode;
        EXPECT_EQ(runOperation(*source, c.operation), c.hookCode);
        // Exactly one hook ran, and it was the one belonging to the operation.
        EXPECT_EQ(source->calls, std::vector<std::string>{c.operation});

        // Asynchronous: the handler gets the hook's code and text, and the command is closed
        // (a second operation again reaches the handler).
        boost::intrusive_ptr<HookedSource> async(new HookedSource());
        async->hookCode = c.hookCode;
        boost::intrusive_ptr<OutcomeHandler> handler(new OutcomeHandler());
        async->async(handler, "");
        // The return value says nothing about the hook here: with code 17 the call still gives 0,
        // and the 17 goes to the handler.
        EXPECT_EQ(runOperation(*async, c.operation), 0);
        EXPECT_EQ(runOperation(*async, c.operation), 0);
        // There is no waiting, so both outcomes must have been delivered by the time the second
        // call returns. The check is fatal because the first outcome is read below.
        ASSERT_EQ(handler->outcomes.size(), 2u);
        EXPECT_EQ(handler->outcomes[0].m_code, c.hookCode);
        EXPECT_EQ(handler->outcomes[0].m_text, expectedText);
    }
}

TEST(HaulEndpointLocal, InitStoresTheRecordsBeforeItsHookRuns) {
    boost::intrusive_ptr<HookedSource> source(new HookedSource());
    ASSERT_EQ(runOperation(*source, "init"), 0);
    EXPECT_TRUE(source->paramsStoredAtInit);
}

} // namespace
