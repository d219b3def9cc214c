// SPDX-License-Identifier: Apache-2.0
// The cancellation token and the request's cancel(): first call wins, wakers run once,
// the wake descriptor, deadlines, children, and no thread left behind.
#include "tests/support/OpenFdCount.h"

#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWRequestLocal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace {

using namespace std::chrono_literals;
using boost::intrusive_ptr;
using XRW::XRWCancellation;
using Reason = XRWCancellation::Reason;
using Clock = std::chrono::steady_clock;

// Hands out a new token owned by the returned pointer, so each test starts uncancelled, with code
// 0 and empty text, and the token goes when its last pointer does.
boost::intrusive_ptr<XRWCancellation> token() {
    return boost::intrusive_ptr<XRWCancellation>(new XRWCancellation());
}

TEST(Cancellation, FirstCancelWinsWithItsReasonTextAndCode) {
    struct Case {
        Reason reason;
        const char* text;
        Reason expectedReason;
        const char* expectedText;
        int expectedCode;
    };
    // An empty text is replaced by a default for the reason, and Reason::None is recorded as
    // Cancelled. Failed shares its code with Cancelled, so a caller that must tell these two apart
    // has to ask for the reason, not the code.
    const Case cases[] = {
        {Reason::Cancelled, "", Reason::Cancelled, "cancelled", XRWCancellation::m_cancelledCode},
        {Reason::None, "", Reason::Cancelled, "cancelled", XRWCancellation::m_cancelledCode},
        {Reason::TimedOut, "", Reason::TimedOut, "timed out", XRWCancellation::m_timedOutCode},
        {Reason::Failed, "the sink failed: disk full", Reason::Failed, "the sink failed: disk full",
         XRWCancellation::m_cancelledCode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedText);
        boost::intrusive_ptr<XRWCancellation> t = token();
        EXPECT_FALSE(t->isCancelled());
        EXPECT_EQ(t->code(), 0);
        EXPECT_EQ(t->text(), "");
        EXPECT_TRUE(t->cancel(c.reason, c.text));
        // The losing call passes a different text in every row. In the TimedOut row the reason is
        // the same, so only the text, "timed out" rather than "later", shows that the first call
        // was kept.
        EXPECT_FALSE(t->cancel(Reason::TimedOut, "later"));
        EXPECT_TRUE(t->isCancelled());
        EXPECT_EQ(t->reason(), c.expectedReason);
        EXPECT_EQ(t->text(), c.expectedText);
        EXPECT_EQ(t->code(), c.expectedCode);
    }
}

TEST(Cancellation, EachWakerRunsExactlyOnceAndLateOnesAtOnce) {
    boost::intrusive_ptr<XRWCancellation> t = token();
    std::atomic<int> first{0}, removed{0}, late{0};
    // A nonzero result is the id of a registered waker. Zero is kept for a waker that was not
    // registered because the token was already cancelled, as checked at the end of this test.
    EXPECT_NE(t->onCancel([&first]() { ++first; }), 0u);
    std::uint64_t id = t->onCancel([&removed]() { ++removed; });
    t->removeWaker(id);
    // Cancelled from many threads at once: one wins, wakers run once.
    std::vector<std::thread> threads;
    std::atomic<int> winners{0};
    for (int i = 0; i < 8; ++i) {
        // The threads borrow t and winners by reference, so they have to be joined before either
        // goes out of scope.
        threads.emplace_back([&]() {
            if (t->cancel()) {
                ++winners;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(removed.load(), 0);
    // On a cancelled token onCancel runs the waker before it returns, which is why late can be
    // checked on the next line without waiting.
    EXPECT_EQ(t->onCancel([&late]() { ++late; }), 0u);
    EXPECT_EQ(late.load(), 1);
}

// Once removeWaker returns, the waker is no longer running, so its owner may destroy whatever the
// waker captured. Here those captures are the two flags on the stack.
TEST(Cancellation, RemoveWakerWaitsForARunningWaker) {
    boost::intrusive_ptr<XRWCancellation> t = token();
    std::atomic<bool> started{false}, finished{false};
    std::uint64_t id = t->onCancel([&]() {
        started = true;
        // Holds the waker open long enough for removeWaker to be called in the middle of it. A
        // removeWaker that returned early would find finished still false.
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    std::thread canceller([t]() { t->cancel(); });
    // The removal has to land while the waker runs. Removed before the cancel, the waker would
    // never run and finished would stay false.
    while (!started.load()) {
        std::this_thread::sleep_for(1ms);
    }
    t->removeWaker(id);
    EXPECT_TRUE(finished.load());
    // Joined only after the check: joining first would let the waker finish by itself and prove
    // nothing about removeWaker.
    canceller.join();
}

TEST(Cancellation, AWakerMayCallItsToken) {
    boost::intrusive_ptr<XRWCancellation> t = token();
    std::uint64_t id = 0;
    bool sawCancelled = false;
    // The waker captures id by reference because the id is known only once onCancel has returned;
    // it is read later, when cancel() runs the waker. The token must already report itself
    // cancelled by then and must accept calls from inside the waker.
    id = t->onCancel([&]() {
        sawCancelled = t->isCancelled();
        t->removeWaker(id); // its own: must not wait for itself
        t->disarm();
    });
    t->cancel();
    EXPECT_TRUE(sawCancelled);
}

#if !defined(_WIN32)
// Polls with a zero timeout, so it reports the present state without waiting. It reads nothing
// from the descriptor and so cannot itself end the readable state.
bool readable(int descriptor) {
    struct pollfd p = {descriptor, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Cancellation, WakeDescriptorBecomesReadableOnceCancelled) {
    boost::intrusive_ptr<XRWCancellation> before = token();
    const int descriptor = before->wakeDescriptor();
    // Stops the test here on failure, because poll ignores a negative descriptor and the later
    // checks would then fail for a misleading reason.
    ASSERT_GE(descriptor, 0);
    // Repeated calls give the same descriptor, so asking again does not open another one.
    EXPECT_EQ(before->wakeDescriptor(), descriptor);
    EXPECT_FALSE(readable(descriptor));
    before->cancel();
    EXPECT_TRUE(readable(descriptor));
    EXPECT_TRUE(readable(descriptor)); // stays readable

    // Asked for only after the cancel: readable at once.
    boost::intrusive_ptr<XRWCancellation> after = token();
    after->cancel();
    EXPECT_TRUE(readable(after->wakeDescriptor()));
}

TEST(Cancellation, TokensCloseTheirDescriptorAndJoinTheirTimer) {
    // Both counts are taken before the token exists, so whatever the process already had open or
    // running cancels out in the comparisons.
    const int fds = XRWTest::openFdCount();
    const int threads = XRWTest::threadCount();
    {
        boost::intrusive_ptr<XRWCancellation> t = token();
        t->wakeDescriptor();
        // Ten seconds is far longer than the block lasts, so the timer thread is still waiting
        // when the token is destroyed.
        t->expireAfter(10s);
        EXPECT_EQ(XRWTest::threadCount(), threads + 1);
    }
    EXPECT_EQ(XRWTest::openFdCount(), fds);
    EXPECT_EQ(XRWTest::settledThreadCount(threads), threads);
}
#endif

TEST(Cancellation, DeadlineCancelsOnTimeWithItsText) {
    struct Case {
        std::chrono::milliseconds delay;
        const char* text;
    };
    // The text gives the delay in seconds without trailing zeros: 1000 ms becomes "1 s" and 250 ms
    // becomes "0.25 s".
    const Case cases[] = {{1000ms, "timed out after 1 s"}, {250ms, "timed out after 0.25 s"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        boost::intrusive_ptr<XRWCancellation> t = token();
        // Taken before the deadline is armed, so the measured time includes the whole delay and
        // the lower bound below holds even when this thread is held up.
        const auto start = Clock::now();
        std::atomic<bool> woken{false};
        t->onCancel([&woken]() { woken = true; });
        t->expireAfter(c.delay);
        // The 10 s limit turns a deadline that never fires into a failed check instead of a hang.
        while (!woken.load() && Clock::now() - start < 10s) {
            std::this_thread::sleep_for(5ms);
        }
        const auto took = Clock::now() - start;
        EXPECT_TRUE(woken.load());
        EXPECT_GE(took, c.delay);
        // The 500 ms of slack covers the 5 ms polling step and scheduling delays on a busy
        // machine.
        EXPECT_LT(took, c.delay + 500ms);
        EXPECT_EQ(t->reason(), Reason::TimedOut);
        EXPECT_EQ(t->text(), c.text);
        EXPECT_EQ(t->code(), XRWCancellation::m_timedOutCode);
    }
}

TEST(Cancellation, DisarmedOrReplacedDeadlineDoesNotFire) {
    boost::intrusive_ptr<XRWCancellation> t = token();
    t->expireAfter(100ms);
    t->disarm();
    t->expireAfter(150ms);
    t->expireAfter(10s); // replaces the 150 ms deadline
    // Sleeps past both 100 ms and 150 ms, so either earlier deadline would have fired by now if it
    // were still armed, while the 10 s one is not yet due.
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(t->isCancelled());
    t->disarm();
}

TEST(Cancellation, ChildFollowsItsParentButNotTheOtherWayRound) {
    boost::intrusive_ptr<XRWCancellation> parent = token();
    boost::intrusive_ptr<XRWCancellation> child = parent->makeChild();
    boost::intrusive_ptr<XRWCancellation> sibling = parent->makeChild();
    EXPECT_TRUE(child->cancel(Reason::Failed, "one side failed"));
    EXPECT_FALSE(parent->isCancelled());
    EXPECT_FALSE(sibling->isCancelled());
    {
        // A child gone before its parent is cancelled is not called.
        boost::intrusive_ptr<XRWCancellation> gone = parent->makeChild();
    }
    // The reason and text travel down unchanged to the sibling. The child that failed earlier
    // keeps Failed, because its own first cancel has already won.
    parent->cancel(Reason::TimedOut, "timed out after 3 s");
    EXPECT_EQ(sibling->reason(), Reason::TimedOut);
    EXPECT_EQ(sibling->text(), "timed out after 3 s");
    EXPECT_EQ(child->reason(), Reason::Failed);
    // Made from a cancelled parent: cancelled at once.
    EXPECT_EQ(parent->makeChild()->reason(), Reason::TimedOut);
}

// Supplies a null access provider, which is enough here because the test only cancels, copies and
// assigns the request.
class TestRequest : public XRW::XRWRequestLocal {
public:
    TestRequest()
        : XRW::XRWRequestLocal(boost::intrusive_ptr<XRW::XRWAccessProviderPrototype>()) {}
};

TEST(RequestCancel, CancelFromAnotherThreadStaysAndCopiesStartFresh) {
    TestRequest request;
    boost::intrusive_ptr<XRWCancellation> t = request.getCancellation();
    ASSERT_TRUE(t);
    // The request hands out one token for its lifetime, so a pointer fetched before the cancel
    // sees a cancel made later from another thread.
    EXPECT_EQ(request.getCancellation(), t);
    EXPECT_FALSE(t->isCancelled());
    std::thread other([&request]() { request.cancel(); });
    other.join();
    EXPECT_TRUE(t->isCancelled());
    EXPECT_EQ(t->reason(), Reason::Cancelled);
    // A second cancel must neither swap the token for a new one nor clear its state.
    request.cancel();
    EXPECT_EQ(request.getCancellation(), t);
    EXPECT_TRUE(request.getCancellation()->isCancelled());

    // A copy needs a token of its own. Sharing the source's token would leave the copy cancelled
    // before it was ever used.
    TestRequest copy(request);
    EXPECT_FALSE(copy.getCancellation()->isCancelled());
    TestRequest assigned;
    // Assignment is a separate path from copy construction and must likewise not take over the
    // cancelled token.
    assigned = request;
    EXPECT_FALSE(assigned.getCancellation()->isCancelled());
}

} // namespace
