// SPDX-License-Identifier: Apache-2.0
// Commands of a local request: what endCommand returns and where the outcome goes for
// synchronous, asynchronous, nested and unopened commands; and the progress handler that
// forwards to the handler set with sync().
#include "tests/request/RequestTestSubjects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace XRWTest;
using boost::intrusive_ptr;
using ::testing::ElementsAre;
using ::testing::Pair;
using XRW::XRWRequestErrorData;
using XRW::XRWRequestHandlerPrototype;
using XRW::XRWRequestSyncHandlerPrototype;

using Outcomes = std::vector<std::pair<int, std::string>>;

enum class Mode { Sync, SyncWithHandler, Async, AsyncWithoutHandler };

// One step: open a command, or close the last one with `code` and expect `returns`.
struct Step {
    bool begin;
    int code;
    int returns;
};

struct CommandCase {
    const char* name;
    Mode mode;
    std::vector<Step> steps;
    Outcomes delivered; // what the handler's onComplete received, in order
    int commandsEnded;  // m_commandCount afterwards
    int lastCode;       // m_lastCode afterwards
};

constexpr Step beginStep() {
    return Step{true, 0, 0};
}
constexpr Step endStep(int code, int returns) {
    return Step{false, code, returns};
}

TEST(LocalRequestCommands, EndCommandReturnsTheCodeOrHandsTheAsyncOutcomeToTheHandler) {
    const CommandCase cases[] = {
        {"sync: the code comes back", Mode::Sync, {beginStep(), endStep(5, 5)}, {}, 1, 5},
        {"sync with a handler: the handler gets no outcome",
         Mode::SyncWithHandler,
         {beginStep(), endStep(7, 7)},
         {},
         1,
         7},
        {"async: 0, and the outcome goes to onComplete",
         Mode::Async,
         {beginStep(), endStep(9, 0)},
         {{9, "code 9"}},
         1,
         9},
        {"async success: 0, and onComplete sees 0",
         Mode::Async,
         {beginStep(), endStep(0, 0)},
         {{0, "code 0"}},
         1,
         0},
        {"async without a handler: the code comes back",
         Mode::AsyncWithoutHandler,
         {beginStep(), endStep(9, 9)},
         {},
         1,
         9},
        {"async nested: the inner code comes back, the outer outcome goes to the handler",
         Mode::Async,
         {beginStep(), beginStep(), endStep(3, 3), endStep(4, 0)},
         {{4, "code 4"}},
         2,
         4},
        {"sync nested: both codes come back",
         Mode::SyncWithHandler,
         {beginStep(), beginStep(), endStep(3, 3), endStep(4, 4)},
         {},
         2,
         4},
        {"no command open: the code comes back and nothing is recorded",
         Mode::Async,
         {endStep(11, 11)},
         {},
         0,
         0},
        {"one close too many: the extra one changes nothing",
         Mode::Async,
         {beginStep(), endStep(2, 0), endStep(6, 6)},
         {{2, "code 2"}},
         1,
         2},
        {"commands one after another each deliver their outcome",
         Mode::Async,
         {beginStep(), endStep(1, 0), beginStep(), endStep(0, 0)},
         {{1, "code 1"}, {0, "code 0"}},
         2,
         0},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler());
        TestControl control;
        switch (c.mode) {
        case Mode::Sync:
            break;
        case Mode::SyncWithHandler:
            control.sync(handler, "");
            break;
        case Mode::Async:
            control.async(handler, "");
            break;
        case Mode::AsyncWithoutHandler:
            control.async(boost::intrusive_ptr<XRWRequestHandlerPrototype>(), "");
            break;
        }
        for (const Step& step : c.steps) {
            if (step.begin) {
                control.beginCommand();
            } else {
                EXPECT_EQ(control.endCommand(
                              XRWRequestErrorData(step.code, "code " + std::to_string(step.code))),
                          step.returns)
                    << "closing with code " << step.code;
            }
        }
        EXPECT_EQ(handler->outcomes(), c.delivered);
        EXPECT_EQ(control.context()->m_commandCount, c.commandsEnded);
        EXPECT_EQ(control.context()->m_lastCode, c.lastCode);
        EXPECT_EQ(control.context()->m_completed, !c.delivered.empty());
    }
}

TEST(LocalRequestProgress, ProgressHandlerForwardsToTheHandlerSetWithSync) {
    boost::intrusive_ptr<RecordingHandler> first(new RecordingHandler());
    boost::intrusive_ptr<RecordingHandler> second(new RecordingHandler());
    TestControl control;
    boost::intrusive_ptr<XRWRequestSyncHandlerPrototype> progress = control.getProgressHandler();
    ASSERT_TRUE(progress);
    EXPECT_EQ(control.getProgressHandler(), progress) << "one forwarder per request";

    progress->onProgress(1, 2); // no handler set yet: goes nowhere
    control.sync(first, "");
    progress->onProgress(10, 100);
    control.sync(second, "");
    progress->onProgress(20, 0);

    EXPECT_THAT(first->progress, ElementsAre(Pair(10u, 100u)));
    EXPECT_THAT(second->progress, ElementsAre(Pair(20u, 0u)));
}

// The haul run makes each endpoint synchronous with the control's progress handler; what
// an endpoint reports, through its handler or its own progress handler, reaches the
// caller's handler on the control.
TEST(LocalRequestProgress, EndpointProgressReachesTheControlsCaller) {
    boost::intrusive_ptr<RecordingHandler> caller(new RecordingHandler());
    TestControl control;
    control.sync(caller, "");
    boost::intrusive_ptr<TestLocalEndpoint> endpoint(new TestLocalEndpoint());

    endpoint->sync(control.getProgressHandler(), "")->create();
    endpoint->context()->m_handler->onProgress(3, 9);
    endpoint->getProgressHandler()->onProgress(9, 9);

    EXPECT_THAT(caller->progress, ElementsAre(Pair(3u, 9u), Pair(9u, 9u)));
}

TEST(LocalRequestProgress, ForwarderOutlivesItsRequestAndLeaksNothing) {
    boost::intrusive_ptr<RecordingHandler> caller(new RecordingHandler());
    boost::intrusive_ptr<XRWRequestSyncHandlerPrototype> progress;
    {
        TestControl control;
        control.sync(caller, "");
        progress = control.getProgressHandler();
    }
    progress->onProgress(4, 8);
    EXPECT_THAT(caller->progress, ElementsAre(Pair(4u, 8u)));
    progress.reset();
    EXPECT_EQ(caller->refCount(), 1) << "the request's context was not released";
}

// A request made synchronous with its own progress handler: reports go nowhere (not round
// in a circle), and when the request is destroyed or assigned over, its old context is
// freed (a probe connection placed in it is released) instead of being kept alive in a
// cycle with the forwarder.
TEST(LocalRequestProgress, OwnProgressHandlerAsHandlerNeitherLoopsNorLeaks) {
    const bool assignOver[] = {false, true};
    for (bool assign : assignOver) {
        SCOPED_TRACE(assign ? "assigned over" : "destroyed");
        boost::intrusive_ptr<TestConnection> probe(new TestConnection());
        {
            TestControl control;
            control.context()->m_connection = probe;
            control.sync(control.getProgressHandler(), "");
            control.getProgressHandler()->onProgress(1, 1);
            ASSERT_EQ(probe->refCount(), 2);
            if (assign) {
                TestControl other;
                control = other;
                EXPECT_EQ(probe->refCount(), 1) << "the replaced context stayed alive";
            }
        }
        EXPECT_EQ(probe->refCount(), 1) << "the context stayed alive";
    }
}

} // namespace
