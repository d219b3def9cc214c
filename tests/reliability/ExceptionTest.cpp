// SPDX-License-Identifier: Apache-2.0
// Exceptions at the steps of a haul run that the run tests leave out (the endpoints'
// finish, the completion handler), from every creator of every registry through each of the
// factory's getters, and what an exception leaves for the control's next run.
#include "tests/factory/FactoryTestProducts.h"
#include "tests/support/InstanceCounter.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/RunInputs.h"
#include "tests/support/ScriptedControl.h"
#include "tests/support/ScriptedEndpoint.h"
#include "tests/support/TestNames.h"

#include "xrw/factory/XRWFunctionalMultiplexer.h"
#include "xrw/factory/XRWHaulControlFactory.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace XRWTest;

// Makes `handler`'s onComplete throw, after it recorded the outcome, or stop throwing.
void throwOnComplete(RecordingHandler& handler, bool throws) {
    handler.onEachComplete = nullptr;
    if (throws) {
        handler.onEachComplete = [](const XRW::XRWRequestErrorData&) {
            throw ScriptedException("handler.onComplete");
        };
    }
}

struct LateThrowCase {
    const char* name;
    ControlScript script;
    bool handlerThrows;
    const char* lastCall;
    bool membersHeld; // the run left before it emptied its members
    int commandsEnded;
};

std::vector<LateThrowCase> lateThrowCases() {
    std::vector<LateThrowCase> cases;
    {
        ControlScript s;
        s.source.finish = Step::raise();
        cases.push_back({"source finish", s, false, "src.finish", true, 0});
    }
    {
        ControlScript s;
        s.sink.finish = Step::raise();
        cases.push_back({"sink finish", s, false, "dst.finish", true, 0});
    }
    cases.push_back({"completion handler", ControlScript{}, true, "dst.finish", false, 1});
    return cases;
}

// An exception from finish passes through: the other endpoint is not finalised after a
// throwing source, and the command stays open. One from the completion handler comes after
// the run finished everything. In each case the control gives up every endpoint, connector
// and record when it goes.
TEST(HaulRunLateExceptions, PassThroughAndTheControlStillReleasesEverythingItHeld) {
    for (const LateThrowCase& c : lateThrowCases()) {
        SCOPED_TRACE(c.name);
        {
            LogCapture logs;
            boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler());
            throwOnComplete(*handler, c.handlerThrows);
            auto control = std::make_shared<ScriptedControl>(std::make_shared<CallLog>(), c.script);
            control->async(handler, "");
            {
                RunInputs inputs;
                EXPECT_THROW(control->start(inputs.srcInfo, inputs.srcParams, inputs.dstInfo,
                                            inputs.dstParams),
                             ScriptedException);
            }
            EXPECT_EQ(c.lastCall, control->callLog().names().back());
            EXPECT_EQ(c.lastCall == std::string("src.finish") ? 0u : 1u,
                      control->callLog().find("dst", "finish").size());
            EXPECT_EQ(1u, control->callLog().find("src", "finish").size());
            EXPECT_EQ(c.commandsEnded, control->commandsEnded());
            EXPECT_EQ(c.handlerThrows ? 1u : 0u, handler->results.size());
            EXPECT_EQ(c.membersHeld, static_cast<bool>(control->m_serializer));
            EXPECT_EQ(c.membersHeld, static_cast<bool>(control->m_deserializer));
            EXPECT_EQ(c.membersHeld, static_cast<bool>(control->m_serializerConnector));
            EXPECT_EQ(c.membersHeld, static_cast<bool>(control->m_deserializerConnector));
            EXPECT_EQ(c.membersHeld ? 2 : 0, LiveScriptedEndpoints::live());
            control.reset();
        }
        EXPECT_EQ(0, LiveScriptedEndpoints::live());
        EXPECT_EQ(0, LiveTestConnectors::live());
        EXPECT_EQ(0, LiveTestParams::live());
    }
}

// After the completion handler threw, the command was already closed, so the same control's
// next run reports to its handler again.
TEST(HaulRunLateExceptions, AControlWhoseHandlerThrewReportsItsNextRunToTheHandler) {
    boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler());
    throwOnComplete(*handler, true);
    ScriptedControl control;
    control.async(handler, "");
    RunInputs inputs;
    EXPECT_THROW(control.start(inputs.srcInfo, inputs.srcParams, inputs.dstInfo, inputs.dstParams),
                 ScriptedException);
    throwOnComplete(*handler, false);
    control.script().process = Step::fail(4, "second run");
    EXPECT_EQ(0, control.start(inputs.srcInfo, inputs.srcParams, inputs.dstInfo, inputs.dstParams));
    ASSERT_EQ(2u, handler->results.size());
    EXPECT_EQ(4, handler->results[1].m_code);
    EXPECT_EQ("second run", handler->results[1].m_text);
}

// The exception a creator in the factory test throws; its text names the registry and the
// creator operation.
class CreatorFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using XRWFactoryTest::makeProvider;
using XRWFactoryTest::ProviderMode;
using XRWFactoryTest::TestProvider;
using Provider = boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>;
using XRW::XRWHaulControlFactory;

// Registers throwing creators in one registry of `factory` and checks each of its three
// getters: "plain" has a local and an agent creator, "extended" an agent creator called
// through createAgentWith. Every exception reaches the caller with its own text, every
// provider and connection reference taken on the way is released, the registry is unchanged.
template <class T>
void checkCreatorExceptions(
    const std::string& row, XRWHaulControlFactory& factory,
    XRW::XRWFunctionalMultiplexer<T>& (XRWHaulControlFactory::*registryOf)(),
    T (XRWHaulControlFactory::*local)(Provider, const std::string&) const,
    T (XRWHaulControlFactory::*agent)(const XRW::XRWEID&, Provider, const std::string&) const,
    T (XRWHaulControlFactory::*chosen)(const XRW::XRWEID&, Provider, const std::string&) const) {
    XRW::XRWFunctionalMultiplexer<T>& registry = (factory.*registryOf)();
    auto throwLocal = [row](Provider) -> T { throw CreatorFailure(row + " createLocal"); };
    auto throwAgent = [row](const XRW::XRWEID&, Provider) -> T {
        throw CreatorFailure(row + " createAgent");
    };
    auto throwAgentWith = [row](const XRW::XRWEID&, Provider, std::string&) -> T {
        throw CreatorFailure(row + " createAgentWith");
    };
    ASSERT_EQ(XRW::XRWRegistrationResult::Registered,
              registry.addLocalCreator("plain", throwLocal));
    ASSERT_EQ(XRW::XRWRegistrationResult::Registered,
              registry.addAgentCreator("plain", throwAgent, throwAgentWith));
    ASSERT_EQ(XRW::XRWRegistrationResult::Registered,
              registry.addAgentCreator("extended", throwAgent, throwAgentWith));
    ASSERT_EQ(XRW::XRWRegistrationResult::Registered,
              registry.addAgentParameter("extended", "stored"));
    const XRW::XRWEID eid = XRWFactoryTest::makeEid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");

    struct Call {
        const char* what;
        ProviderMode mode;
        std::function<T(Provider)> call;
        std::string message;
    };
    const XRWHaulControlFactory& lookups = factory;
    const Call calls[] = {
        {"Local getter", ProviderMode::RemoteConnection,
         [&](Provider p) { return (lookups.*local)(p, "plain"); }, row + " createLocal"},
        {"Agent getter", ProviderMode::LocalConnection,
         [&](Provider p) { return (lookups.*agent)(eid, p, "plain"); }, row + " createAgent"},
        {"Agent getter, extended", ProviderMode::LocalConnection,
         [&](Provider p) { return (lookups.*agent)(eid, p, "extended"); },
         row + " createAgentWith"},
        {"EID-chosen getter, in-process EID", ProviderMode::LocalConnection,
         [&](Provider p) { return (lookups.*chosen)(eid, p, "plain"); }, row + " createLocal"},
        {"EID-chosen getter, remote EID", ProviderMode::RemoteConnection,
         [&](Provider p) { return (lookups.*chosen)(eid, p, "plain"); }, row + " createAgent"},
        {"EID-chosen getter, remote EID, extended", ProviderMode::RemoteConnection,
         [&](Provider p) { return (lookups.*chosen)(eid, p, "extended"); },
         row + " createAgentWith"},
    };
    const std::vector<std::string> localNames = registry.localCreatorNames();
    const std::vector<std::string> agentNames = registry.agentCreatorNames();
    const std::vector<std::string> parameterNames = registry.agentParameterNames();
    for (const Call& call : calls) {
        SCOPED_TRACE(row + ", " + call.what);
        boost::intrusive_ptr<TestProvider> provider = makeProvider(call.mode);
        try {
            call.call(provider);
            ADD_FAILURE() << "no exception";
        } catch (const CreatorFailure& failure) {
            EXPECT_EQ(call.message, failure.what());
        }
        EXPECT_EQ(1, provider->refCount());
        ASSERT_NE(nullptr, provider->connection());
        EXPECT_EQ(1, provider->connection()->refCount());
        EXPECT_EQ(localNames, registry.localCreatorNames());
        EXPECT_EQ(agentNames, registry.agentCreatorNames());
        EXPECT_EQ(parameterNames, registry.agentParameterNames());
    }
}

TEST(CreatorExceptions, EveryCreatorOfEveryRegistryThrowsThroughEachGetterAndChangesNothing) {
    XRWHaulControlFactory factory;
#define XRW_HAUL_REGISTRY(Kind, Role, Product)                                                     \
    checkCreatorExceptions<Product>(                                                               \
        #Kind #Role, factory, &XRWHaulControlFactory::get##Kind##Role##Multiplexer,                \
        &XRWHaulControlFactory::get##Kind##Role##Local,                                            \
        &XRWHaulControlFactory::get##Kind##Role##Agent, &XRWHaulControlFactory::get##Kind##Role);
#include "xrw/factory/XRWHaulControlFactory.def"
}

} // namespace
