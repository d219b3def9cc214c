// SPDX-License-Identifier: Apache-2.0
// The request base: the context made once, on first use, by the most derived
// createContext; what copies and assignments do with it; and the local request's
// construction with an access provider.
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWRequest.h"
#include "xrw/runtime/XRWRequestLocal.h"

#include <gtest/gtest.h>

namespace {

using boost::intrusive_ptr;
using XRW::XRWRequestContextPrototype;
using Context = XRWRequestContextPrototype;

// Counts its createContext calls and names the contexts it makes; `giveNull` makes it
// return no context at all.
class CountingRequest : public XRW::XRWRequest {
public:
    // With the default the override makes a named context; true makes it return an empty pointer,
    // so a test can see what the base does with that.
    explicit CountingRequest(bool giveNull = false)
        : m_giveNull(giveNull) {}

    // Gives the tests a public way to getContext; the first call on a request is what runs
    // createContext.
    boost::intrusive_ptr<Context> context() const { return getContext(); }
    // Mutable because createContext is const. The implicit copy constructor and assignment carry
    // this number over too, so a copy starts from its source's count, not from 0.
    mutable int created = 0;

protected:
    boost::intrusive_ptr<Context> createContext() const override {
        ++created;
        if (m_giveNull) {
            return boost::intrusive_ptr<Context>();
        }
        boost::intrusive_ptr<Context> context(new Context());
        context->m_name = "counting";
        return context;
    }

private:
    bool m_giveNull;
};

TEST(RequestBase, ContextIsMadeOnceOnFirstUseByTheMostDerivedCreateContext) {
    CountingRequest request;
    EXPECT_EQ(request.created, 0) << "made before first use";
    boost::intrusive_ptr<Context> first = request.context();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->m_name, "counting");
    // A value written through the first pointer and read through the second shows that both calls
    // gave the same object.
    first->m_priority = 9;
    boost::intrusive_ptr<Context> second = request.context();
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->m_priority, 9);
    EXPECT_EQ(request.created, 1);
}

TEST(RequestBase, CreateContextGivingNothingStillYieldsOneContext) {
    CountingRequest request(true);
    boost::intrusive_ptr<Context> first = request.context();
    ASSERT_TRUE(first);
    EXPECT_EQ(request.context(), first);
    // The override is not asked again after its empty answer: the context supplied in its place is
    // kept like any other.
    EXPECT_EQ(request.created, 1);
}

TEST(RequestBase, CopyAndAssignmentTakeTheValuesIntoAContextOfTheirOwn) {
    CountingRequest source;
    source.context()->m_timeout = 30;
    source.context()->m_callId = "source";

    CountingRequest copy(source);
    CountingRequest assigned;
    // Gives the target a context before the assignment, so the 1 stored here must be overwritten
    // by the source's 30.
    assigned.context()->m_timeout = 1;
    assigned = source;
    for (CountingRequest* target : {&copy, &assigned}) {
        SCOPED_TRACE(target == &copy ? "copy" : "assignment");
        ASSERT_TRUE(target->context());
        EXPECT_NE(target->context(), source.context());
        EXPECT_EQ(target->context()->m_timeout, 30);
        EXPECT_EQ(target->context()->m_callId, "source");
        // Writing 5 into the target must leave the source at 30. The second pass needs that as
        // well, because it expects to find 30 in its own target.
        target->context()->m_timeout = 5;
        EXPECT_EQ(source.context()->m_timeout, 30);
    }

    // Holding a reference keeps the old context alive, so a replacement could not turn up at the
    // same address and pass for it.
    boost::intrusive_ptr<Context> kept = source.context();
    CountingRequest& alias = source;
    source = alias;
    EXPECT_EQ(source.context(), kept) << "self-assignment replaced the context";
}

TEST(RequestBase, CopyOfAnUnusedRequestMakesItsContextOnFirstUse) {
    CountingRequest source;
    CountingRequest copy(source);
    // The count was copied from a source that had made nothing, so 0 here means that copying made
    // no context either.
    EXPECT_EQ(copy.created, 0);
    ASSERT_TRUE(copy.context());
    EXPECT_EQ(source.created, 0);
}

class Provider : public XRW::XRWAccessProviderPrototype {
public:
    boost::intrusive_ptr<XRW::XRWConnectionPrototype> getConnection() override {
        return boost::intrusive_ptr<XRW::XRWConnectionPrototype>();
    }

private:
    // With a private destructor a Provider can't live on the stack; it goes when its last
    // reference is released.
    ~Provider() override = default;
};

class LocalRequest : public XRW::XRWRequestLocal {
public:
    using XRW::XRWRequestLocal::XRWRequestLocal;
    boost::intrusive_ptr<Context> context() const { return getContext(); }
};

TEST(LocalRequest, HoldsItsProviderWhichMayBeEmpty) {
    boost::intrusive_ptr<Provider> provider(new Provider());
    {
        LocalRequest request(provider);
        EXPECT_EQ(request.getAccessProvider(), provider);
        // One reference is the local pointer and one the request's. The copy below shares the
        // provider and adds a third, and leaving the block gives both back, down to 1.
        EXPECT_EQ(provider->refCount(), 2);
        LocalRequest copy(request);
        EXPECT_EQ(copy.getAccessProvider(), provider);
        EXPECT_EQ(provider->refCount(), 3);
    }
    EXPECT_EQ(provider->refCount(), 1);

    // The braces matter: with parentheses this line would declare a function instead of a request.
    LocalRequest empty{boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>()};
    EXPECT_FALSE(empty.getAccessProvider());
    ASSERT_TRUE(empty.context());
    EXPECT_EQ(empty.context()->m_name, "XRWRequestLocal");
    EXPECT_TRUE(empty.context()->m_sync) << "a new request is synchronous";
}

} // namespace
