// SPDX-License-Identifier: Apache-2.0
// The shared intrusive reference count: one count however many bases lead to it, deletion
// through the virtual destructor by the last release, and references taken and dropped
// from many threads at once.
#include "tests/support/InstanceCounter.h"

#include "xrw/runtime/XRWConnectionPrototype.h"
#include "xrw/runtime/XRWRefCounter.h"
#include "xrw/runtime/XRWRequestHandlerPrototype.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using boost::intrusive_ptr;
using XRW::XRWConnectionPrototype;
using XRW::XRWRefCounter;
using XRW::XRWRequestHandlerPrototype;

struct BothTag {};

// Reference counted through two interfaces that each inherit the count virtually.
class HandlerAndConnection : public XRWRequestHandlerPrototype, public XRWConnectionPrototype {
public:
    bool isLocal(const XRW::XRWEID&) const override { return false; }

private:
    ~HandlerAndConnection() override = default;
    XRWTest::InstanceCounter<BothTag> m_counter;
};
using Both = XRWTest::InstanceCounter<BothTag>;

static_assert(!std::is_copy_constructible<HandlerAndConnection>::value, "not copyable");
static_assert(!std::is_copy_assignable<HandlerAndConnection>::value, "not assignable");
static_assert(std::is_same<decltype(std::declval<XRWRefCounter>().refCount()), std::int32_t>::value,
              "a signed 32-bit count");

class RefCounterTest : public ::testing::Test {
protected:
    void SetUp() override { Both::reset(); }
};

TEST_F(RefCounterTest, ObjectHeldThroughTwoBasesHasOneCountAndIsDestroyedOnce) {
    auto* object = new HandlerAndConnection();
    EXPECT_EQ(object->XRWRequestHandlerPrototype::refCount(), 0) << "0 after construction";
    {
        boost::intrusive_ptr<XRWRequestHandlerPrototype> asHandler(object);
        boost::intrusive_ptr<XRWConnectionPrototype> asConnection(object);
        EXPECT_EQ(asHandler->refCount(), 2);
        EXPECT_EQ(asConnection->refCount(), 2) << "each base has a count of its own";

        asHandler.reset();
        EXPECT_EQ(Both::live(), 1) << "destroyed while a reference was left";
        EXPECT_EQ(asConnection->refCount(), 1);
    }
    EXPECT_EQ(Both::live(), 0);
    EXPECT_EQ(Both::destroyed(), 1);
}

TEST_F(RefCounterTest, LastReleaseRunsTheMostDerivedDestructor) {
    {
        boost::intrusive_ptr<XRWRefCounter> root(new HandlerAndConnection());
        boost::intrusive_ptr<XRWRefCounter> again = root;
        EXPECT_EQ(root->refCount(), 2);
    }
    EXPECT_EQ(Both::destroyed(), 1) << "the release did not delete through the virtual destructor";
}

// Every thread holds a reference of its own and takes and drops further ones; the test
// drops its reference first, so whichever thread lets go last destroys the object.
TEST_F(RefCounterTest, ReferencesTakenAndDroppedOnManyThreadsEndInOneDestruction) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        Both::reset();
        boost::intrusive_ptr<XRWRequestHandlerPrototype> shared(new HandlerAndConnection());
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([own = shared, &go]() mutable {
                while (!go.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                for (int i = 0; i < kRounds; ++i) {
                    boost::intrusive_ptr<XRWRequestHandlerPrototype> extra = own;
                    boost::intrusive_ptr<XRWConnectionPrototype> other(
                        dynamic_cast<XRWConnectionPrototype*>(extra.get()));
                }
                own.reset();
            });
        }
        shared.reset();
        go.store(true, std::memory_order_release);
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(Both::live(), 0);
        EXPECT_EQ(Both::destroyed(), 1);
    }
}

} // namespace
