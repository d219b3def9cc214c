// SPDX-License-Identifier: Apache-2.0
// The endpoint base's records and reference count, the connector's hold on its endpoint,
// and channel ends that are reached through two reference-counted bases.
#include "tests/support/InstanceCounter.h"
#include "tests/support/NullChannelEnd.h"
#include "tests/support/ScriptedEndpoint.h"
#include "tests/support/TestNames.h"

#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/channel/XRWChannelPrototype.h"
#include "xrw/channel/XRWHaulConnector.h"
#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/request/XRWRequestModificatorLocal.h"
#include "xrw/runtime/XRWRequestHandlerPrototype.h"

#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include <type_traits>

namespace {

using namespace XRWTest;
using XRW::XRWHaulSerializerBasePrototype;

// Compile-time guard: each role must keep a pure virtual function, so that neither can be created
// without a class such as PlainEndpoint that supplies the remainder.
static_assert(std::is_abstract<XRW::XRWHaulSerializerPrototype>::value, "roles stay abstract");
static_assert(std::is_abstract<XRW::XRWHaulDeserializerPrototype>::value, "roles stay abstract");

// Empty tag that gives the instance counter below its identity. Both roles use the same tag, so
// Plain::live() counts sources and sinks together.
struct PlainTag {};

// An endpoint that adds only what the base leaves abstract, so the base's own init,
// finish and record accessors are the ones under test.
template <class Role>
class PlainEndpoint : public Role,
                      public XRW::XRWRequestModificatorLocal<XRWHaulSerializerBasePrototype> {
public:
    PlainEndpoint()
        : XRW::XRWRequestModificatorLocal<XRWHaulSerializerBasePrototype>(
              boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>()) {}
    int create() override { return 0; }
    // The connector takes its own reference to this object. Call it only while an intrusive_ptr
    // holds the endpoint: from a count of 0, the connector's release would be the last one and
    // destroy the endpoint.
    boost::shared_ptr<XRW::XRWHaulConnector> createConnectorFromSelf() override {
        return boost::shared_ptr<XRW::XRWHaulConnector>(new TestConnector(this, nullptr, "plain"));
    }

private:
    // Being private, it rules out stack objects and a plain delete from outside, which leaves the
    // release of the last reference as the way to end an endpoint.
    ~PlainEndpoint() override = default;
    InstanceCounter<PlainTag> m_counter;
};

using PlainSource = PlainEndpoint<XRW::XRWHaulSerializerPrototype>;
using PlainSink = PlainEndpoint<XRW::XRWHaulDeserializerPrototype>;
using Plain = InstanceCounter<PlainTag>;

TEST(EndpointBase, InitStoresBothRecordsAndEmptyHandlesEmptyThem) {
    boost::intrusive_ptr<PlainSource> endpoint(new PlainSource());
    EXPECT_FALSE(endpoint->getConnectionInfo());
    EXPECT_FALSE(endpoint->getParams());
    boost::shared_ptr<XRWConnectionInfo> info(new XRWConnectionInfo("tcp", "10.0.0.1"));
    boost::shared_ptr<XRWHaulSerializerBaseParams> params(new TestParams());

    EXPECT_EQ(endpoint->init(info, params), 0);
    EXPECT_EQ(endpoint->getConnectionInfo(), info);
    EXPECT_EQ(endpoint->getParams(), params);

    EXPECT_EQ(endpoint->init(boost::shared_ptr<XRWConnectionInfo>(),
                             boost::shared_ptr<XRWHaulSerializerBaseParams>()),
              0);
    EXPECT_FALSE(endpoint->getConnectionInfo());
    EXPECT_FALSE(endpoint->getParams());
    // A count of 1 means that only the local handle is left. It was 2 while the endpoint stored
    // the record, so the second init released the old records as well as hiding them.
    EXPECT_EQ(info.use_count(), 1);
    EXPECT_EQ(params.use_count(), 1);
}

TEST(EndpointBase, SetParamsReplacesOnlyTheParametersAndGetParamsSharesTheRecord) {
    boost::intrusive_ptr<PlainSink> endpoint(new PlainSink());
    boost::shared_ptr<XRWConnectionInfo> info(new XRWConnectionInfo("tcp", "10.0.0.1"));
    ASSERT_EQ(
        endpoint->init(info, boost::shared_ptr<XRWHaulSerializerBaseParams>(new TestParams("a"))),
        0);
    endpoint->setParams(boost::shared_ptr<XRWHaulSerializerBaseParams>(new TestParams("b")));
    // The endpoint was the sole owner of "a", so replacing it destroys it and only "b" is left
    // alive.
    EXPECT_EQ(LiveTestParams::live(), 1);
    EXPECT_EQ(endpoint->getConnectionInfo(), info);

    // Writes through one returned handle and reads through another. If getParams handed out a copy
    // of the record, the second read would still find "b".
    static_cast<TestParams&>(*endpoint->getParams()).m_label = "changed";
    EXPECT_EQ(static_cast<TestParams&>(*endpoint->getParams()).m_label, "changed");
}

TEST(EndpointBase, FinishOnAFreshEndpointReturnsZeroAndKeepsTheRecords) {
    boost::intrusive_ptr<PlainSource> fresh(new PlainSource());
    EXPECT_EQ(fresh->finish(), 0);

    boost::shared_ptr<XRWConnectionInfo> info(new XRWConnectionInfo());
    ASSERT_EQ(fresh->init(info, boost::shared_ptr<XRWHaulSerializerBaseParams>()), 0);
    // The connection record must survive finish, so it can still be read afterwards.
    EXPECT_EQ(fresh->finish(), 0);
    EXPECT_EQ(fresh->getConnectionInfo(), info);
}

TEST(EndpointBase, OneCountAcrossRolesAndTheLastReleaseFreesTheEndpointAndItsRecords) {
    // The count starts at 0, so the first intrusive_ptr becomes the first owner and raw itself
    // owns nothing.
    auto* raw = new PlainSource();
    EXPECT_EQ(raw->refCount(), 0);
    boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> asRole(raw);
    boost::intrusive_ptr<XRWHaulSerializerBasePrototype> asBase(raw);
    // Both handles must lead to one base subobject and therefore one count: two handles of
    // different types give 2, not 1 each.
    EXPECT_EQ(asBase.get(), static_cast<XRWHaulSerializerBasePrototype*>(asRole.get()));
    EXPECT_EQ(raw->refCount(), 2);

    boost::shared_ptr<XRWConnectionInfo> info(new XRWConnectionInfo());
    boost::weak_ptr<XRWConnectionInfo> infoAlive(info);
    asBase->init(info, boost::shared_ptr<XRWHaulSerializerBaseParams>(new TestParams()));
    // Leaves the endpoint as the only owner of the record, so that infoAlive expires exactly when
    // the endpoint lets go of it.
    info.reset();

    asRole.reset();
    EXPECT_EQ(Plain::live(), 1);
    asBase.reset();
    EXPECT_EQ(Plain::live(), 0);
    EXPECT_TRUE(infoAlive.expired());
    EXPECT_EQ(LiveTestParams::live(), 0);
}

TEST(HaulConnector, EachConnectorHoldsOneReferenceToItsEndpoint) {
    boost::intrusive_ptr<PlainSource> first(new PlainSource());
    boost::intrusive_ptr<PlainSink> second(new PlainSink());
    {
        boost::shared_ptr<XRW::XRWHaulConnector> a = first->createConnectorFromSelf();
        EXPECT_EQ(first->refCount(), 2);
        // Copying must add a reference of its own: first, a and copy make 3.
        TestConnector copy(static_cast<TestConnector&>(*a));
        EXPECT_EQ(first->refCount(), 3);

        TestConnector other(second, nullptr, "other");
        EXPECT_EQ(second->refCount(), 2);
        // Assignment has to release the old endpoint and retain the new one: second drops from 2
        // to 1, while first is now held by its own handle, a, copy and other, which makes 4.
        other = copy;
        EXPECT_EQ(other.endpoint(), static_cast<XRWHaulSerializerBasePrototype*>(first.get()));
        EXPECT_EQ(second->refCount(), 1);
        EXPECT_EQ(first->refCount(), 4);
    }
    // The three connectors ended with the block, taking the count from 4 back to 1.
    EXPECT_EQ(first->refCount(), 1);

    // The connector alone keeps the endpoint alive.
    boost::shared_ptr<XRW::XRWHaulConnector> last = first->createConnectorFromSelf();
    first.reset();
    // The source, held by last, and the sink, held by second, are both alive. After last goes,
    // only the sink remains.
    EXPECT_EQ(Plain::live(), 2);
    last.reset();
    EXPECT_EQ(Plain::live(), 1);
}

struct DualTag {};

// A channel end that is at the same time another reference-counted object of the agent.
class DualEnd : public NullChannelEnd, public XRW::XRWRequestHandlerPrototype {
public:
    // Reads report zero bytes and writes report the full size, both with code 0. No data is moved,
    // since the test below looks only at lifetime.
    int blockedRead(void*, unsigned long, unsigned long* transferred) override {
        *transferred = 0;
        return 0;
    }
    int blockedWrite(void*, unsigned long size, unsigned long* transferred) override {
        *transferred = size;
        return 0;
    }

private:
    ~DualEnd() override = default;
    InstanceCounter<DualTag> m_counter;
};

TEST(ChannelEnd, AnEndHeldThroughBothOfItsCountedBasesIsDestroyedOnceByTheLastRelease) {
    // The counter's totals belong to the tag, not to an object, so they are cleared for
    // destroyed() to count this end alone.
    InstanceCounter<DualTag>::reset();
    auto* raw = new DualEnd();
    boost::intrusive_ptr<XRW::XRWChannelEndPrototype> asEnd(raw);
    boost::intrusive_ptr<XRW::XRWRequestHandlerPrototype> asHandler(raw);
    // With a separate count in each base, this would read 1 and the first release would destroy
    // the object while the other handle still pointed to it.
    EXPECT_EQ(asEnd->refCount(), 2);
    asEnd.reset();
    EXPECT_EQ(InstanceCounter<DualTag>::live(), 1);
    asHandler.reset();
    EXPECT_EQ(InstanceCounter<DualTag>::live(), 0);
    EXPECT_EQ(InstanceCounter<DualTag>::destroyed(), 1);
}

} // namespace
