// SPDX-License-Identifier: Apache-2.0
// The streaming haul: cancellation and deadlines wake blocked transfers, the cause of a
// failure is named, exceptions reach the caller, nothing is left behind, progress is
// throttled.
#include "tests/stream/StreamTestHaul.h"
#include "tests/support/OpenFdCount.h"

#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace XRWTest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using XRW::XRWBufferedChannelEnd;
using XRW::XRWCancellation;
using XRW::XRWChannelEndPrototype;
using XRW::XRWStreamContext;

// Measured on the steady clock, so a change of the system time during a test cannot distort the
// bounds.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits (bounded) until `flag` is set, not looking at the run's token: a side busy with a
// resource of its own that it cannot poll.
void waitFor(const std::atomic<bool>& flag) {
    // The bound keeps a broken wake-up from hanging the test program. Running out of time is not
    // reported here; the caller goes on, and the tests that limit the elapsed time fail, as 20 s
    // is far beyond their limits.
    const auto deadline = Clock::now() + 20s;
    while (!flag.load() && Clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
    }
}

// A source that writes until the channel breaks, so it blocks in a write once the channel is
// full; a sink that reads nothing and returns only after the source has returned. Only
// shutting the channel down ends this haul.
void blockSourceWriting(StreamTestControl& control) {
    // Both functions outlive this call inside the control, so they share ownership of the flag
    // instead of referring to a local. It is atomic because the two sides run on different
    // threads. It is never cleared, so these functions block in this way for one run only.
    auto sourceReturned = std::make_shared<std::atomic<bool>>(false);
    control.send = [sourceReturned](XRWBufferedChannelEnd& out, XRWStreamContext&) {
        // Comes back once a write fails, and the flag is set after that. The sink therefore cannot
        // return first and end the haul by itself.
        int code = sendUntilBroken(out);
        *sourceReturned = true;
        return code;
    };
    control.receive = [sourceReturned](XRWChannelEndPrototype&, XRWStreamContext&) {
        waitFor(*sourceReturned);
        // This message and code 3 are decoys: the tests expect the cancellation or the deadline to
        // be reported, not what a side says after it was woken.
        XRW::setErrorMessage("test sink: stopped");
        return 3;
    };
}

// A sink blocked reading; a source that sends nothing and returns only after the sink has
// returned.
void blockSinkReading(StreamTestControl& control) {
    // The mirror image of the function above: here the sink waits in the channel and the source
    // waits for the sink. The source's message and code 4 must likewise not reach the caller.
    auto sinkReturned = std::make_shared<std::atomic<bool>>(false);
    control.send = [sinkReturned](XRWBufferedChannelEnd&, XRWStreamContext&) {
        waitFor(*sinkReturned);
        XRW::setErrorMessage("test source: stopped");
        return 4;
    };
    control.receive = [sinkReturned](XRWChannelEndPrototype& in, XRWStreamContext&) {
        int code = receiveAll(in);
        *sinkReturned = true;
        return code;
    };
}

struct BlockedCase {
    const char* name;
    // Installs the send and receive functions on a new control. It is a plain function pointer, so
    // a new case must keep its state in what it installs, as the shared flags do.
    void (*arrange)(StreamTestControl&);
};

const BlockedCase blockedCases[] = {
    {"source blocked writing", blockSourceWriting},
    {"sink blocked reading", blockSinkReading},
};

TEST(StreamHaulCancel, CancelFromAnotherThreadWakesTheBlockedSideAtOnce) {
    for (const BlockedCase& blocked : blockedCases) {
        SCOPED_TRACE(blocked.name);
        StreamTestControl control;
        blocked.arrange(control);
        // The cancel has to come from a second thread because run occupies this one until the haul
        // ends. The 200 ms give the sides time to get stuck first.
        auto canceller = std::async(std::launch::async, [&control]() {
            std::this_thread::sleep_for(200ms);
            // Taken before the call, so the time that cancel itself needs counts towards the one
            // second allowed below.
            const auto at = Clock::now();
            control.cancel();
            return at;
        });
        std::string text;
        const int code = control.run(&text);
        const auto ended = Clock::now();
        const auto cancelledAt = canceller.get();
        // Both sides return codes of their own after being woken, for instance 3 from the waiting
        // sink. The cancellation has to take precedence over them.
        EXPECT_EQ(code, XRWCancellation::m_cancelledCode);
        EXPECT_EQ(text, "cancelled");
        EXPECT_LT(std::chrono::duration<double>(ended - cancelledAt).count(), 1.0);
        EXPECT_EQ(control.record->completes.load(), 0);
        // One finish for each of the two endpoints: clean-up runs on a cancelled haul too, while
        // complete is skipped.
        EXPECT_EQ(control.record->finishes.load(), 2);
    }
}

TEST(StreamHaulCancel, DeadlineEndsAStalledHaulWithinASecond) {
    for (const BlockedCase& blocked : blockedCases) {
        SCOPED_TRACE(blocked.name);
        StreamTestControl control;
        blocked.arrange(control);
        control.timeout(1, false);
        const auto start = Clock::now();
        std::string text;
        const int code = control.run(&text);
        const double took = secondsSince(start);
        EXPECT_EQ(code, XRWCancellation::m_timedOutCode);
        EXPECT_EQ(text, "timed out after 1 s");
        // The lower bound shows that the deadline ended the run, not an earlier failure; the upper
        // one leaves a second for waking both sides.
        EXPECT_GE(took, 1.0);
        EXPECT_LT(took, 2.0);
        // The deadline is the run's: the request itself is not cancelled, so a later run of
        // the same control that finishes in time succeeds.
        EXPECT_FALSE(control.getCancellation()->isCancelled());
        // Both functions have to be exchanged for the second run. The flag of the old pair is
        // already set, so the old sink of the first case would return 3 without waiting and the
        // run would fail.
        control.send = [](XRWBufferedChannelEnd& out, XRWStreamContext&) {
            return sendPattern(out, 1000);
        };
        control.receive = nullptr;
        EXPECT_EQ(control.run(), 0);
    }
}

TEST(StreamHaulCancel, CancelBeforeStartEndsTheRunBeforeAnyDataMoves) {
    StreamTestControl control;
    control.cancel();
    std::string text;
    EXPECT_EQ(control.run(&text), XRWCancellation::m_cancelledCode);
    EXPECT_EQ(text, "cancelled");
    // Neither function was entered, so the token is looked at before the transfer and not only
    // when a side blocks.
    EXPECT_EQ(control.record->sends.load(), 0);
    EXPECT_EQ(control.record->receives.load(), 0);
    // Both endpoints were made and finished: their clean-up ran.
    EXPECT_EQ(control.record->finishes.load(), 2);
    EXPECT_EQ(control.record->live.load(), 0);
}

TEST(StreamHaulCancel, CancelAfterTheEndLeavesTheFinishedRunAloneAndStays) {
    StreamTestControl control;
    control.send = [](XRWBufferedChannelEnd& out, XRWStreamContext&) {
        return sendPattern(out, 100000);
    };
    EXPECT_EQ(control.run(), 0);
    // Cancelling twice, and after the run is over, must be harmless. The effect shows in the next
    // run of this control, which ends as cancelled.
    control.cancel();
    control.cancel();
    EXPECT_TRUE(control.getCancellation()->isCancelled());
    // A cancelled request stays cancelled; a copy is a request of its own.
    EXPECT_EQ(control.run(), XRWCancellation::m_cancelledCode);
    StreamTestControl copy(control);
    EXPECT_FALSE(copy.getCancellation()->isCancelled());
    EXPECT_EQ(copy.run(), 0);
}

// What a haul leaves behind is measured around each case: threads and descriptors.
class StreamHaulLeaks : public ::testing::Test {
protected:
    // The baseline is taken before a control exists. The counts are for the whole process, so
    // anything else that starts a thread or opens a descriptor during a test would upset them.
    void SetUp() override {
        m_fds = openFdCount();
        m_threads = threadCount();
    }
    void expectNothingLeft() {
        EXPECT_EQ(openFdCount(), m_fds);
        // Is given the baseline as the count to expect, unlike the descriptors, which are compared
        // directly.
        EXPECT_EQ(settledThreadCount(m_threads), m_threads);
    }

private:
    int m_fds = 0;
    int m_threads = 0;
};

TEST_F(StreamHaulLeaks, CancelledAndTimedOutHaulsLeaveNoThreadOrDescriptor) {
    for (const BlockedCase& blocked : blockedCases) {
        SCOPED_TRACE(blocked.name);
        {
            // The control lives in an inner block so that it is destroyed before the counts are
            // compared; what it still holds would otherwise look like a leak.
            StreamTestControl control;
            blocked.arrange(control);
            std::thread canceller([&control]() {
                std::this_thread::sleep_for(100ms);
                control.cancel();
            });
            EXPECT_EQ(control.run(), XRWCancellation::m_cancelledCode);
            // The thread refers to the control, so it has to be joined before the block ends.
            // Destroying a std::thread that is still joinable would also terminate the program.
            canceller.join();
        }
        expectNothingLeft();
        {
            StreamTestControl control;
            blocked.arrange(control);
            control.timeout(1, false);
            EXPECT_EQ(control.run(), XRWCancellation::m_timedOutCode);
        }
        expectNothingLeft();
    }
}

struct ThrowCase {
    const char* name;
    bool sourceThrows;
    bool sinkThrows;
    const char* expected; // the message of the exception that reaches the caller
};

// The last row fixes the precedence: when both sides throw, the caller gets the sink's exception.
const ThrowCase throwCases[] = {
    {"source throws", true, false, "source exploded"},
    {"sink throws", false, true, "sink exploded"},
    {"both throw", true, true, "sink exploded"},
};

TEST_F(StreamHaulLeaks, ExceptionOnEitherThreadReachesTheCallerWithNothingLeaked) {
    for (const ThrowCase& c : throwCases) {
        SCOPED_TRACE(c.name);
        {
            StreamTestControl control;
            const bool sourceThrows = c.sourceThrows;
            const bool sinkThrows = c.sinkThrows;
            control.send = [sourceThrows](XRWBufferedChannelEnd& out, XRWStreamContext&) {
                // Data moves before the throw, so the exception hits a haul that is under way and
                // not one that is just starting.
                if (sendPattern(out, 300000) != 0) {
                    return -1;
                }
                if (sourceThrows) {
                    throw std::runtime_error("source exploded");
                }
                // A source that does not throw keeps writing until the channel breaks. With a
                // throwing sink the run can thus end only if the exception also brings the channel
                // down.
                return sendUntilBroken(out);
            };
            control.receive = [sinkThrows](XRWChannelEndPrototype& in, XRWStreamContext&) {
                char block[1000];
                unsigned long got = 0;
                // Reads one block before throwing, so that the source has started by then.
                if (in.blockedRead(block, sizeof block, &got) != 0) {
                    return -1;
                }
                if (sinkThrows) {
                    throw std::runtime_error("sink exploded");
                }
                return receiveAll(in);
            };
            try {
                control.run();
                // Reached only when run returns normally, which would mean that the exception was
                // swallowed.
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), c.expected);
            }
            // finish is skipped after an exception; the endpoints go with the control's
            // members at the next run or with the control.
            EXPECT_EQ(control.record->finishes.load(), 0);
        }
        expectNothingLeft();
    }
}

// One pair of sides with the code and the complete text that run must give. The text is compared
// as a whole, so wording and punctuation count. `receive` may be null, as in the first case.
struct CauseCase {
    const char* name;
    SendFunction send;
    ReceiveFunction receive;
    int code;
    const char* text;
};

// A failure of the side's own resource: the message is set just before the return and the code, 5,
// differs from the -1 used for a failed channel. The tests tell the two kinds of failure apart by
// that.
int failOwnSource(XRWBufferedChannelEnd& out, XRWStreamContext&) {
    if (sendPattern(out, 200000) != 0) {
        return -1;
    }
    XRW::setErrorMessage("cannot read the source: Input/output error");
    return 5;
}

int failOwnSink(XRWChannelEndPrototype& in, XRWStreamContext&) {
    char block[4096];
    unsigned long got = 0;
    // One successful read comes first, so the source is already writing when this sink gives up
    // and then sees the channel break.
    if (in.blockedRead(block, sizeof block, &got) != 0) {
        XRW::setErrorMessage("test sink: the data channel failed");
        return -1;
    }
    XRW::setErrorMessage("cannot write the destination: No space left on device");
    return 28;
}

// A read that fails on the channel itself (a transfer into no buffer).
int sinkChannelBreaks(XRWChannelEndPrototype& in, XRWStreamContext&) {
    unsigned long got = 0;
    if (in.blockedRead(nullptr, 4096, &got) != 0) {
        XRW::setErrorMessage("test sink: the data channel failed");
        return -1;
    }
    return 0;
}

// Waits until the run is cancelled (the source failed), then a read fails on the channel.
int sinkBreaksAfterTheSourceFailed(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    // Fixes the order of the two failures. Without the wait the sink could fail first, and the
    // case would no longer show that the source's earlier error is kept.
    waitForCancel(context);
    return sinkChannelBreaks(in, context);
}

int sinkStopsEarly(XRWChannelEndPrototype& in, XRWStreamContext&) {
    char block[4096];
    unsigned long got = 0;
    // Returns 0 after a single block without saying that the rest is not wanted. The haul has to
    // treat this as a failure although the sink reports success.
    return in.blockedRead(block, sizeof block, &got);
}

int sourceUntilBroken(XRWBufferedChannelEnd& out, XRWStreamContext&) {
    return sendUntilBroken(out);
}

int sourceFailsAtOnce(XRWBufferedChannelEnd&, XRWStreamContext&) {
    XRW::setErrorMessage("cannot open the source: Permission denied");
    return 13;
}

int sinkFailsAtOnce(XRWChannelEndPrototype&, XRWStreamContext&) {
    XRW::setErrorMessage("cannot open the destination: Read-only file system");
    return 30;
}

// Small enough to be written with nobody reading. The source therefore succeeds, and the unread
// bytes are the only sign that something went wrong.
int sourceSmall(XRWBufferedChannelEnd& out, XRWStreamContext&) {
    return sendPattern(out, 10000);
}

// Returns without reading, once the (small) source has surely written everything.
int sinkReadsNothing(XRWChannelEndPrototype&, XRWStreamContext&) {
    std::this_thread::sleep_for(200ms);
    return 0;
}

TEST(StreamHaulCause, TheSideWhoseOwnResourceFailedIsNamed) {
    // A side that failed on its own resource is named before one that only saw the channel break:
    // with a sink returning 28 and a source stopped by the broken channel, the result is 28 and
    // the sink's text. If both fail on their own, the sink's code 30 is returned and the source's
    // message is appended.
    const CauseCase cases[] = {
        {"source fails, sink sees end of stream", failOwnSource, nullptr, 5,
         "cannot read the source: Input/output error"},
        {"source fails, then a read of the sink fails", failOwnSource,
         sinkBreaksAfterTheSourceFailed, 5, "cannot read the source: Input/output error"},
        {"sink fails, source sees the channel break", sourceUntilBroken, failOwnSink, 28,
         "cannot write the destination: No space left on device"},
        {"both fail", sourceFailsAtOnce, sinkFailsAtOnce, 30,
         "cannot open the destination: Read-only file system; the source also failed: cannot "
         "open the source: Permission denied"},
        {"only the channel fails", sourceUntilBroken, sinkChannelBreaks, -1,
         "test sink: the data channel failed"},
        {"sink stops while the source writes", sourceUntilBroken, sinkStopsEarly, -1,
         "the sink stopped reading before the end of the stream: test source: the data "
         "channel failed"},
        {"sink leaves bytes unread", sourceSmall, sinkReadsNothing, -1,
         "the sink stopped reading before the end of the stream"},
    };
    for (const CauseCase& c : cases) {
        SCOPED_TRACE(c.name);
        StreamTestControl control;
        control.send = c.send;
        control.receive = c.receive;
        std::string text;
        EXPECT_EQ(control.run(&text), c.code);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(control.record->completes.load(), 0);
        EXPECT_EQ(control.record->finishes.load(), 2);
    }
}

TEST(StreamHaulCause, SinkFailureWakesASourceWaitingOnItsOwnResource) {
    StreamTestControl control;
    // Stays at -1 if the source is not woken, so the comparison below cannot pass by accident on a
    // reason that was not recorded.
    std::atomic<int> reason{-1};
    control.send = [&reason](XRWBufferedChannelEnd&, XRWStreamContext& context) {
        // Stands for a source blocked on a pipe of its own, polling the wake descriptor.
        if (!waitForCancel(context)) {
            XRW::setErrorMessage("test source: never woken");
            return -2;
        }
        reason = static_cast<int>(context.cancellation()->reason());
        XRW::setErrorMessage("test source: cancelled");
        // The source fails too, but only because it was woken. Its code 4 must not replace the
        // sink's 30.
        return 4;
    };
    control.receive = sinkFailsAtOnce;
    const auto start = Clock::now();
    std::string text;
    EXPECT_EQ(control.run(&text), 30);
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_EQ(reason.load(), static_cast<int>(XRWCancellation::Reason::Failed));
    // A search from position 0 that yields 0 tests for a prefix. What may follow the sink's
    // message is left open here.
    EXPECT_EQ(text.rfind("cannot open the destination: Read-only file system", 0), 0u) << text;
}

// A sink whose data has an end of its own says it has read all it needs: the source is
// stopped, whether it would never end or has only a little left, and the run completes.
TEST(StreamHaulResult, ASinkThatHasAllItNeedsEndsTheRunWell) {
    struct Case {
        const char* name;
        SendFunction send;
    };
    const Case cases[] = {
        {"a source that never ends", sourceUntilBroken},
        {"a source with bytes left unread", sourceSmall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamTestControl control;
        control.send = c.send;
        control.receive = [](XRWChannelEndPrototype& in, XRWStreamContext& context) {
            char block[100];
            unsigned long got = 0;
            if (in.blockedRead(block, sizeof block, &got) != 0) {
                return -1;
            }
            // This call is the whole difference from sinkStopsEarly, which also reads one block
            // and returns 0 but makes the run fail with -1.
            context.setRestNotWanted();
            return 0;
        };
        const auto start = Clock::now();
        std::string text;
        EXPECT_EQ(control.run(&text), 0) << text;
        // A source that never ends would keep the run going, so a generous limit is enough to show
        // that it was stopped.
        EXPECT_LT(secondsSince(start), 5.0) << "the source was not stopped";
        EXPECT_EQ(control.record->completes.load(), 1);
    }
}

TEST(StreamHaulResult, BothSidesSucceedingCompletesAndMovesEveryByte) {
    StreamTestControl control;
    // 20 times 1,048,576, which is 20,971,520 bytes. The transfer can finish only if both sides
    // work at the same time.
    constexpr std::uint64_t size = 20u << 20; // far beyond the channel's buffer
    std::uint64_t received = 0;
    control.expectedSize = size;
    std::uint64_t sinkSawExpected = 0;
    control.send = [](XRWBufferedChannelEnd& out, XRWStreamContext&) {
        return sendPattern(out, size, 1 << 20);
    };
    control.receive = [&](XRWChannelEndPrototype& in, XRWStreamContext& context) {
        sinkSawExpected = context.expectedSize();
        return receiveAll(in, &received);
    };
    control.complete = [&](XRWStreamContext&) {
        // Sets a message but returns 0 when the size is right. A leftover message must not turn
        // success into a failure; the return value decides.
        XRW::setErrorMessage("cannot commit: Input/output error");
        return received == size ? 0 : 9;
    };
    EXPECT_EQ(control.run(), 0);
    EXPECT_EQ(received, size);
    EXPECT_EQ(sinkSawExpected, size);
    EXPECT_EQ(control.record->completes.load(), 1);

    // The same haul again with a complete that fails: although both sides succeeded, its code and
    // message become the result of the run.
    control.complete = [](XRWStreamContext&) {
        XRW::setErrorMessage("cannot commit: Input/output error");
        return 5;
    };
    std::string text;
    EXPECT_EQ(control.run(&text), 5);
    EXPECT_EQ(text, "cannot commit: Input/output error");
}

TEST(StreamHaulProgress, ReportsAreThrottledAndTheLastOneAlwaysArrives) {
    StreamTestControl control;
    boost::intrusive_ptr<PhaseRecordingHandler> handler(new PhaseRecordingHandler());
    control.sync(handler, "");
    // With a pause of 1 ms after each step, each side reports for at least 0.4 s and the two
    // together offer 800 reports.
    constexpr std::uint64_t steps = 400;
    // Both sides report, 1 ms apart: far more often than the interval.
    auto reportMany = [](XRWStreamContext& context) {
        for (std::uint64_t i = 1; i <= steps; ++i) {
            context.reportProgress(i, steps);
            std::this_thread::sleep_for(1ms);
        }
    };
    control.send = [&](XRWBufferedChannelEnd&, XRWStreamContext& context) {
        context.setPhase("sending");
        reportMany(context);
        return 0;
    };
    control.receive = [&](XRWChannelEndPrototype& in, XRWStreamContext& context) {
        reportMany(context);
        // The source sends no bytes, so this just waits for the end of the stream and lets the
        // sink return 0.
        return receiveAll(in);
    };
    const auto start = Clock::now();
    ASSERT_EQ(control.run(), 0);
    const double took = secondsSince(start);
    const std::vector<PhaseRecordingHandler::Report> reports = handler->reports();
    ASSERT_FALSE(reports.empty());
    // At most one per interval, plus the first and the final one.
    EXPECT_LE(reports.size(), static_cast<std::size_t>(took * 10) + 2);
    // Leaves out the gap before the last report, which may come early because it is sent
    // regardless of the interval. Writing i + 1 < size also avoids subtracting from an unsigned
    // size. The 99 ms allow 1 ms of slack on the interval of 100 ms.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
        EXPECT_GE(reports[i].when - reports[i - 1].when, 99ms) << "report " << i;
    }
    EXPECT_EQ(reports.back().done, steps);
    EXPECT_EQ(reports.back().total, steps);
    // Two threads report at once, so the calls into the handler have to be serialized.
    EXPECT_FALSE(handler->overlapped());
    EXPECT_EQ(handler->phases(), std::vector<std::string>{"sending"});
}

TEST(StreamHaulProgress, ProgressFalseStopsEveryReport) {
    StreamTestControl control;
    boost::intrusive_ptr<PhaseRecordingHandler> handler(new PhaseRecordingHandler());
    // The handler is still attached; only the switch is off. Phases are covered by it as well as
    // progress, as both lists must stay empty.
    control.sync(handler, "")->progress(false);
    control.send = [](XRWBufferedChannelEnd& out, XRWStreamContext& context) {
        context.setPhase("sending");
        context.reportProgress(1, 2);
        return sendPattern(out, 1000);
    };
    control.receive = [](XRWChannelEndPrototype& in, XRWStreamContext& context) {
        context.reportProgress(2, 2);
        return receiveAll(in);
    };
    ASSERT_EQ(control.run(), 0);
    EXPECT_TRUE(handler->reports().empty());
    EXPECT_TRUE(handler->phases().empty());
    // Runs the same control with the switch back on. Reports now arrive, so the silence before
    // came from the switch and not from a handler that was not connected.
    control.progress(true);
    ASSERT_EQ(control.run(), 0);
    EXPECT_FALSE(handler->reports().empty());
}

} // namespace
} // namespace XRWTest
