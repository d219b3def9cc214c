// SPDX-License-Identifier: Apache-2.0
// The local endpoint base: create, init and finish as commands of the endpoint's own
// request, local connectors that keep the endpoint alive, and allocation failures on the
// way to a connector and a channel.
#include "xrw/channel/XRWHaulConnectorLocal.h"
#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerBaseLocalPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/runtime/XRWLogger.h"

#include "tests/support/InstanceCounter.h"
#include "tests/support/OpenFdCount.h"
#include "tests/support/Platform.h"
#include "tests/support/RecordingHandler.h"
#include "tests/support/ReplacedOperatorNew.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

using boost::intrusive_ptr;
using boost::shared_ptr;
using XRW::XRWChannelPrototype;
using XRW::XRWConnectionInfo;
using XRW::XRWHaulConnector;
using XRW::XRWHaulConnectorLocal;
using XRW::XRWHaulSerializerBaseParams;
using XRW::XRWRequestErrorData;
using XRWTest::RecordingHandler;

// An in-process endpoint of either role, with its request's context in view.
template <class Role>
class LocalEndpoint : public Role,
                      public XRW::XRWHaulSerializerBaseLocalPrototype,
                      public XRWTest::InstanceCounter<Role> {
public:
    // The provider is optional, which lets most tests build an endpoint with an empty one.
    explicit LocalEndpoint(boost::intrusive_ptr<XRW::XRWAccessProviderPrototype> provider =
                               boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>())
        : XRW::XRWHaulSerializerBaseLocalPrototype(provider) {}

    // Gives the tests the context in which the request keeps its command count and last code.
    boost::intrusive_ptr<XRW::XRWRequestContextPrototype> context() const {
        return this->getContext();
    }
    // Closes a command that the caller did not open: with none open it only returns the code.
    int endStrayCommand(int code) { return this->endCommand(XRWRequestErrorData(code, "")); }
};
using Source = LocalEndpoint<XRW::XRWHaulSerializerPrototype>;
using Sink = LocalEndpoint<XRW::XRWHaulDeserializerPrototype>;

// Smallest possible provider: its connection is empty, because the tests look only at who holds a
// reference to it.
class Provider : public XRW::XRWAccessProviderPrototype {
public:
    boost::intrusive_ptr<XRW::XRWConnectionPrototype> getConnection() override {
        return boost::intrusive_ptr<XRW::XRWConnectionPrototype>();
    }
};

// Adds nothing to the base record, as the tests compare only which record is stored, not what it
// contains.
class Params : public XRWHaulSerializerBaseParams {};

// Each operation runs in both modes on a fresh endpoint, so the expected count of 1 belongs to
// that operation alone and not to an earlier one.
TEST(LocalEndpoint, EachCommandOperationRunsAsOneCommandEndedWithCodeZeroAndNoText) {
    struct Operation {
        const char* name;
        std::function<int(Source&)> run;
    };
    const Operation operations[] = {
        {"create", [](Source& e) { return e.create(); }},
        {"init with empty handles",
         [](Source& e) {
             return e.init(boost::shared_ptr<XRWConnectionInfo>(),
                           boost::shared_ptr<XRWHaulSerializerBaseParams>());
         }},
        {"init with records",
         [](Source& e) {
             return e.init(
                 boost::shared_ptr<XRWConnectionInfo>(new XRWConnectionInfo("tcp", "host")),
                 boost::shared_ptr<XRWHaulSerializerBaseParams>(new Params()));
         }},
        {"finish before create or init", [](Source& e) { return e.finish(); }},
    };
    for (const Operation& op : operations) {
        for (bool async : {false, true}) {
            SCOPED_TRACE(std::string(op.name) + (async ? ", asynchronous" : ", synchronous"));
            boost::intrusive_ptr<Source> endpoint(new Source());
            boost::intrusive_ptr<RecordingHandler> handler(new RecordingHandler());
            // The mode is chosen before the operation, since it decides how the command's end is
            // reported. The synchronous branch passes a handler too, which lets the test show that
            // it receives nothing.
            if (async) {
                endpoint->async(handler, "");
            } else {
                endpoint->sync(handler, "");
            }
            EXPECT_EQ(0, op.run(*endpoint));
            EXPECT_EQ(1, endpoint->context()->m_commandCount);
            EXPECT_EQ(0, endpoint->context()->m_lastCode);
            // An asynchronous request hands the record of its command to the handler.
            ASSERT_EQ(async ? 1u : 0u, handler->results.size());
            // The assertion above has established that exactly one result arrived, so index 0
            // exists.
            if (async) {
                EXPECT_EQ(0, handler->results[0].m_code);
                EXPECT_EQ("", handler->results[0].m_text);
            }
            // No command stays open: a stray end closes nothing.
            EXPECT_EQ(7, endpoint->endStrayCommand(7));
            // Still 1, so the stray end was not counted as a second command.
            EXPECT_EQ(1, endpoint->context()->m_commandCount);
        }
    }
}

TEST(LocalEndpoint, InitStoresBothRecordsAndEmptyHandlesEmptyThem) {
    boost::intrusive_ptr<Sink> endpoint(new Sink());
    boost::shared_ptr<XRWConnectionInfo> info(new XRWConnectionInfo("tcp", "peer"));
    boost::shared_ptr<XRWHaulSerializerBaseParams> params(new Params());
    EXPECT_EQ(0, endpoint->init(info, params));
    EXPECT_EQ(info, endpoint->getConnectionInfo());
    EXPECT_EQ(params, endpoint->getParams());
    EXPECT_EQ(0, endpoint->init(boost::shared_ptr<XRWConnectionInfo>(),
                                boost::shared_ptr<XRWHaulSerializerBaseParams>()));
    EXPECT_FALSE(endpoint->getConnectionInfo());
    EXPECT_FALSE(endpoint->getParams());
    // Only the local handle is left, so the endpoint gave up its share when it was initialised
    // with empty handles.
    EXPECT_EQ(1, info.use_count());
    // Each init is a command of its own, which makes 2. Reading the records in between adds none.
    EXPECT_EQ(2, endpoint->context()->m_commandCount);
}

TEST(LocalEndpoint, EveryConnectorHoldsItsOwnReferenceAndKeepsTheEndpointAlive) {
    boost::intrusive_ptr<Source> endpoint(new Source());
    // The counter is kept per role, so this also shows that no Source from an earlier test is
    // still alive. The absolute values further down rely on that.
    ASSERT_EQ(1, Source::live());
    boost::shared_ptr<XRWHaulConnector> first = endpoint->createConnectorFromSelf();
    boost::shared_ptr<XRWHaulConnector> second = endpoint->createConnectorFromSelf();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    // One reference for the local handle and one for each of the two connectors.
    EXPECT_EQ(3, endpoint->refCount());
    EXPECT_EQ(0, endpoint->context()->m_commandCount); // making a connector is no command

    // The connector comes back as its base type, and copying it needs the concrete one.
    auto* local = dynamic_cast<XRWHaulConnectorLocal*>(first.get());
    ASSERT_NE(nullptr, local);
    boost::shared_ptr<XRWHaulConnectorLocal> copy(new XRWHaulConnectorLocal(*local));
    EXPECT_EQ(4, endpoint->refCount());

    // Assigning over the copy from a connector of another endpoint moves its reference.
    boost::intrusive_ptr<Sink> other(new Sink());
    boost::shared_ptr<XRWHaulConnector> otherConnector = other->createConnectorFromSelf();
    *copy = *dynamic_cast<XRWHaulConnectorLocal*>(otherConnector.get());
    // The copy has left the first endpoint, 4 to 3, and joined the other, which is now held by its
    // own handle, otherConnector and the copy.
    EXPECT_EQ(3, endpoint->refCount());
    EXPECT_EQ(3, other->refCount());
    *copy = *local;
    // Assigning back reverses the move: 3 to 4 here and 3 to 2 on the other endpoint.
    EXPECT_EQ(4, endpoint->refCount());
    EXPECT_EQ(2, other->refCount());

    endpoint.reset();
    first.reset();
    second.reset();
    EXPECT_EQ(1, Source::live()); // only the copy holds it now
    copy.reset();
    EXPECT_EQ(0, Source::live());
    otherConnector.reset();
    other.reset();
    EXPECT_EQ(0, Sink::live());
}

TEST(LocalEndpoint, ConnectorsOfTwoEndpointsJoinThemThroughAWorkingChannel) {
    boost::intrusive_ptr<Source> source(new Source());
    boost::intrusive_ptr<Sink> sink(new Sink());
    boost::shared_ptr<XRWHaulConnector> sourceConnector = source->createConnectorFromSelf();
    boost::shared_ptr<XRWHaulConnector> sinkConnector = sink->createConnectorFromSelf();
    // The two connectors come from endpoints of different roles and are joined through the base
    // interface alone.
    boost::intrusive_ptr<XRWChannelPrototype> channel = sourceConnector->connect(sinkConnector);
    ASSERT_TRUE(channel);
    // The channel refers to neither connector nor endpoint.
    sourceConnector.reset();
    sinkConnector.reset();
    source.reset();
    sink.reset();
    EXPECT_EQ(0, Source::live());
    EXPECT_EQ(0, Sink::live());
    // The array has 20 bytes, 19 characters and the terminating zero. The zero is sent as well, so
    // the received bytes can be compared as a C string.
    char bytes[] = "through the channel";
    unsigned long moved = 0;
    ASSERT_EQ(0, channel->getSrc()->blockedWrite(bytes, sizeof bytes, &moved));
    char got[sizeof bytes] = {};
    unsigned long done = 0;
    // A read may deliver less than was asked for, so each pass requests only what is missing. If
    // 12 bytes came first, the next call would ask for 8 at offset 12.
    while (done < sizeof got) {
        ASSERT_EQ(0, channel->getDst()->blockedRead(got + done, sizeof got - done, &moved));
        // A read that succeeds with zero bytes would make no progress and keep the loop running
        // forever, so it ends the test.
        ASSERT_NE(0u, moved);
        done += moved;
    }
    EXPECT_STREQ(bytes, got);
}

TEST(LocalEndpoint, KeepsItsOwnReferenceToTheAccessProviderOrAnEmptyOne) {
    boost::intrusive_ptr<Source> bare(new Source());
    EXPECT_FALSE(bare->getAccessProvider());
    // A command of the endpoint must also work with no provider at all.
    EXPECT_EQ(0, bare->create());

    boost::intrusive_ptr<Provider> provider(new Provider());
    boost::intrusive_ptr<Source> endpoint(new Source(provider));
    EXPECT_EQ(provider.get(), endpoint->getAccessProvider().get());
    // The test's handle and the endpoint's own make 2. Destroying the endpoint must return exactly
    // one of them.
    EXPECT_EQ(2, provider->refCount());
    endpoint.reset();
    EXPECT_EQ(1, provider->refCount());
}

#if defined(_WIN32)
// This name exists on Windows only, yet the fault tests mention it on every platform, so the skip
// macro must discard its argument elsewhere.
constexpr const char* kNewInTheLibraries =
    "the test program's replacement operator new does not reach the allocations made inside "
    "XRWHaulControl.dll and XRWRuntime.dll (each DLL binds operator new when it is linked)";
#endif

// Every allocation on the way to a connector may fail: the exception passes through and
// the endpoint loses the reference taken for the connector.
TEST(LocalEndpointFaults, ConnectorAllocationFailureReleasesTheEndpointReference) {
    XRW_SKIP_ON_WINDOWS(kNewInTheLibraries);
    boost::intrusive_ptr<Source> endpoint(new Source());
    // Moves the failure one allocation further on each pass: n = 1 fails the first, n = 2 the
    // second, and so on. The loop ends with the first pass that completes before reaching
    // allocation n, so the number of allocations need not be known here.
    for (long n = 1;; ++n) {
        // The trace text is built before the failure is armed, so that its own allocations are not
        // the ones that fail.
        SCOPED_TRACE("allocation " + std::to_string(n));
        boost::shared_ptr<XRWHaulConnector> connector;
        XRWTest::failAllocation(n);
        try {
            connector = endpoint->createConnectorFromSelf();
        } catch (const std::bad_alloc&) {
        }
        // The outcome is read first and the failure switched off right after, because the
        // assertions that follow may allocate memory themselves.
        bool failed = XRWTest::allocationFailed();
        XRWTest::failAllocation(0);
        if (!failed) {
            ASSERT_TRUE(connector);
            EXPECT_EQ(2, endpoint->refCount());
            EXPECT_GT(n, 1); // at least one failing point was exercised
            break;
        }
        EXPECT_FALSE(connector);
        // Only the local handle is left: a reference taken for the unfinished connector was given
        // back while the exception passed through.
        EXPECT_EQ(1, endpoint->refCount());
    }
}

// The same for connect: whatever was made before the failing allocation (channel, ends,
// descriptors) is released.
TEST(LocalEndpointFaults, ConnectAllocationFailureLeavesNoDescriptorOrEndpointReference) {
    XRW_SKIP_ON_WINDOWS(kNewInTheLibraries);
    // The logger is shared by the whole program, so its threshold is remembered here and put back
    // at the end.
    int savedThreshold = XRW::Log.threshold();
    XRW::Log.setThreshold(2); // level-4 lines are dropped before they allocate
    boost::intrusive_ptr<Source> endpoint(new Source());
    // Made before any failure is armed, which fixes the expected reference count at 2, for the
    // local handle and this connector.
    boost::shared_ptr<XRWHaulConnector> connector = endpoint->createConnectorFromSelf();
    // Baseline for the checks below. Comparing with it, not with a fixed number, allows for
    // descriptors the test program already has open.
    int before = XRWTest::openFdCount();
    for (long n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // Declared inside the loop so that a channel that was made is released at the end of its
        // pass, also when the loop is left by break.
        boost::intrusive_ptr<XRWChannelPrototype> channel;
        XRWTest::failAllocation(n);
        try {
            // The peer is an empty handle, and connect must still produce a channel.
            channel = connector->connect(boost::shared_ptr<XRWHaulConnector>());
        } catch (const std::bad_alloc&) {
        }
        bool failed = XRWTest::allocationFailed();
        XRWTest::failAllocation(0);
        if (!failed) {
            ASSERT_TRUE(channel);
            // At least three failing points were exercised before the pass that succeeded.
            EXPECT_GT(n, 3);
            break;
        }
        EXPECT_FALSE(channel);
        EXPECT_EQ(before, XRWTest::openFdCount());
        EXPECT_EQ(2, endpoint->refCount());
    }
    // The successful channel went out of scope with the break, so its descriptors must be closed
    // by now too.
    EXPECT_EQ(before, XRWTest::openFdCount());
    XRW::Log.setThreshold(savedThreshold);
}

} // namespace
