// SPDX-License-Identifier: Apache-2.0
// The Windows platform layer of the stand-in runtime: handles over HANDLEs, the joined pairs
// made from a uniquely named pipe, and the 32-bit data model the suite runs on here.
#include "tests/support/OpenFdCount.h"

#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWHandle.h"
#include "xrw/runtime/XRWIOPipePrototype.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace {

using boost::intrusive_ptr;
using XRW::XRWHandle;
using XRW::XRWIOPipePrototype;
using HandlePtr = std::shared_ptr<XRWHandle>;

class TestPipe : public XRWIOPipePrototype {
public:
    using XRWIOPipePrototype::close;

private:
    ~TestPipe() override = default;
};

boost::intrusive_ptr<TestPipe> pipeOver(const HandlePtr& handle) {
    boost::intrusive_ptr<TestPipe> pipe(new TestPipe());
    pipe->attach(handle, handle);
    return pipe;
}

bool isOpen(void* handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != 0;
}

bool isInheritable(void* handle) {
    DWORD flags = 0;
    return ::GetHandleInformation(handle, &flags) != 0 && (flags & HANDLE_FLAG_INHERIT) != 0;
}

// The sizes the data path's overflow mends were written for: here they are real.
TEST(WindowsDataModel, UnsignedLongAndPointersAreThirtyTwoBits) {
    static_assert(sizeof(unsigned long) == 4, "unsigned long is 32 bits on Windows");
    static_assert(sizeof(void*) == 4, "this build targets 32-bit Windows");
    EXPECT_EQ(ULONG_MAX, 0xFFFFFFFFul);
    EXPECT_GT(ULONG_MAX, static_cast<unsigned long>(INT_MAX));
}

TEST(WindowsHandle, OwnsItsHandleAndClosesItWithCloseHandle) {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    int before = XRWTest::openFdCount();
    {
        XRWHandle handle(event);
        EXPECT_EQ(handle.getHandle(), event);
        EXPECT_TRUE(isOpen(event));
    }
    EXPECT_FALSE(isOpen(event)) << "the destructor did not close the HANDLE";
    EXPECT_EQ(before - 1, XRWTest::openFdCount());
}

TEST(WindowsHandle, NullAndInvalidHandleValueAreHeldAsNoHandle) {
    XRWHandle none(nullptr);
    XRWHandle invalid(INVALID_HANDLE_VALUE);
    EXPECT_EQ(XRWHandle::invalidHandle(), none.getHandle());
    EXPECT_EQ(XRWHandle::invalidHandle(), invalid.getHandle());
}

// Moving and releasing hand a HANDLE on: it is closed once, by its last owner, and never by
// one that released it.
TEST(WindowsHandle, MovingAndReleasingHandTheHandleOn) {
    HANDLE first = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE second = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE third = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(first != nullptr && second != nullptr && third != nullptr);
    {
        XRWHandle owner(first);
        XRWHandle moved(std::move(owner));
        EXPECT_FALSE(owner.valid());
        EXPECT_EQ(moved.getHandle(), first);

        XRWHandle target(second);
        target = std::move(moved);
        EXPECT_FALSE(isOpen(second)) << "assigning did not close the HANDLE held before";
        EXPECT_TRUE(isOpen(first));

        XRWHandle releasing(third);
        EXPECT_EQ(releasing.release(), third);
        EXPECT_FALSE(releasing.valid());
    }
    EXPECT_FALSE(isOpen(first));
    EXPECT_TRUE(isOpen(third));
    ::CloseHandle(third);
}

// Each combination of the two flags gives two open pipe HANDLEs, inheritable as asked,
// joined h1 -> h2, and h2 -> h1 only when duplex.
TEST(WindowsPipes, CreatePipesGivesJoinedPipeHandlesAsItsFlagsAsk) {
    struct Case {
        const char* name;
        bool duplex;
        bool inheritable;
    };
    const Case cases[] = {
        {"duplex, private", true, false},
        {"duplex, inheritable", true, true},
        {"one way, private", false, false},
        {"one way, inheritable", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandlePtr h1;
        HandlePtr h2;
        ASSERT_EQ(0, XRWIOPipePrototype::createPipes(h1, h2, c.duplex, c.inheritable))
            << XRW::getErrorMessage();
        ASSERT_TRUE(h1 && h2);
        for (void* native : {h1->getHandle(), h2->getHandle()}) {
            EXPECT_EQ(static_cast<DWORD>(FILE_TYPE_PIPE), ::GetFileType(native));
            EXPECT_EQ(c.inheritable, isInheritable(native));
        }
        boost::intrusive_ptr<TestPipe> first = pipeOver(h1);
        boost::intrusive_ptr<TestPipe> second = pipeOver(h2);
        char got[8] = {};
        ASSERT_EQ(5, first->write("hello", 5));
        ASSERT_EQ(5, second->read(got, sizeof got));
        EXPECT_EQ(std::string("hello"), std::string(got, 5));
        if (c.duplex) {
            ASSERT_EQ(3, second->write("ack", 3));
            ASSERT_EQ(3, first->read(got, sizeof got));
            EXPECT_EQ(std::string("ack"), std::string(got, 3));
        } else {
            EXPECT_EQ(-1, second->write("ack", 3)) << "the reading end of a one-way pair wrote";
        }
    }
}

// Many pairs alive at once are separate pipes: each name is used once.
TEST(WindowsPipes, EveryPairIsItsOwnPipe) {
    const int count = 64;
    std::vector<std::pair<boost::intrusive_ptr<TestPipe>, boost::intrusive_ptr<TestPipe>>> pairs;
    for (int i = 0; i < count; ++i) {
        HandlePtr h1;
        HandlePtr h2;
        ASSERT_EQ(0, XRWIOPipePrototype::createPipes(h1, h2, true, false))
            << "pair " << i << ": " << XRW::getErrorMessage();
        pairs.emplace_back(pipeOver(h1), pipeOver(h2));
    }
    for (int i = 0; i < count; ++i) {
        char byte = static_cast<char>('A' + i % 26);
        ASSERT_EQ(1, pairs[i].first->write(&byte, 1));
    }
    for (int i = 0; i < count; ++i) {
        char byte = 0;
        ASSERT_EQ(1, pairs[i].second->read(&byte, 1));
        EXPECT_EQ(static_cast<char>('A' + i % 26), byte) << "pair " << i;
    }
}

// The server end (h1) and the client end (h2) of the pipe both see their peer go: bytes
// written before the close still arrive, then reads give 0 (end of stream) and writes -1.
TEST(WindowsPipes, AClosedPeerOnEitherSideGivesEndOfStreamThenWritesFail) {
    for (bool closeServerEnd : {true, false}) {
        SCOPED_TRACE(closeServerEnd ? "h1 closed" : "h2 closed");
        HandlePtr h1;
        HandlePtr h2;
        ASSERT_EQ(0, XRWIOPipePrototype::createPipes(h1, h2, true, false))
            << XRW::getErrorMessage();
        boost::intrusive_ptr<TestPipe> closing = pipeOver(closeServerEnd ? h1 : h2);
        boost::intrusive_ptr<TestPipe> staying = pipeOver(closeServerEnd ? h2 : h1);
        h1.reset();
        h2.reset();
        ASSERT_EQ(4, closing->write("last", 4));
        closing->close(0);
        closing.reset();

        char got[16] = {};
        ASSERT_EQ(4, staying->read(got, sizeof got));
        EXPECT_EQ(std::string("last"), std::string(got, 4));
        EXPECT_EQ(0, staying->read(got, sizeof got));
        EXPECT_EQ(0, staying->read(got, sizeof got)) << "end of stream is not sticky";
        EXPECT_EQ(-1, staying->write("more", 4));
    }
}

// One thread blocked reading a duplex end must not hold up another thread writing through
// that same end. (A HANDLE opened for synchronous I/O runs one transfer at a time on real
// Windows, so the writer would wait for the reader forever.)
TEST(WindowsPipes, AReaderBlockedOnADuplexEndDoesNotHoldUpAWriterOnTheSameEnd) {
    HandlePtr h1;
    HandlePtr h2;
    ASSERT_EQ(0, XRWIOPipePrototype::createPipes(h1, h2, true, false)) << XRW::getErrorMessage();
    boost::intrusive_ptr<TestPipe> readingEnd = pipeOver(h1);
    boost::intrusive_ptr<TestPipe> peer = pipeOver(h2);
    h2.reset();
    std::future<int> blockedRead = std::async(std::launch::async, [readingEnd] {
        char byte = 0;
        return readingEnd->read(&byte, 1);
    });
    std::future<int> write;
    // Whatever happens below, the peer goes before the futures wait for their threads, so
    // that the blocked read ends (with end of stream) instead of hanging the test.
    struct ClosePeer {
        boost::intrusive_ptr<TestPipe>& peer;
        ~ClosePeer() {
            if (peer) {
                peer->close(0);
                peer.reset();
            }
        }
    } closePeer{peer};

    ASSERT_EQ(std::future_status::timeout, blockedRead.wait_for(std::chrono::milliseconds(100)))
        << "the read returned " << blockedRead.get() << " with nothing sent";
    write = std::async(std::launch::async, [readingEnd] { return readingEnd->write("ping", 4); });
    ASSERT_EQ(std::future_status::ready, write.wait_for(std::chrono::seconds(10)))
        << "the write waited for the read on the same end";
    EXPECT_EQ(4, write.get());
    char got[4] = {};
    EXPECT_EQ(4, peer->read(got, sizeof got));
    EXPECT_EQ(1, peer->write("x", 1));
    EXPECT_EQ(1, blockedRead.get());
}

// A transfer creates and closes its own wait event: none is left behind.
TEST(WindowsPipes, TransfersLeaveNoHandleBehind) {
    HandlePtr h1;
    HandlePtr h2;
    ASSERT_EQ(0, XRWIOPipePrototype::createPipes(h1, h2, true, false)) << XRW::getErrorMessage();
    boost::intrusive_ptr<TestPipe> first = pipeOver(h1);
    boost::intrusive_ptr<TestPipe> second = pipeOver(h2);
    int before = XRWTest::openFdCount();
    ASSERT_GE(before, 0);
    char buffer[256] = {};
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(static_cast<int>(sizeof buffer), first->write(buffer, sizeof buffer));
        ASSERT_EQ(static_cast<int>(sizeof buffer), second->read(buffer, sizeof buffer));
    }
    EXPECT_EQ(before, XRWTest::openFdCount());
    first.reset();
    second.reset();
    h1.reset();
    h2.reset();
    EXPECT_EQ(before - 2, XRWTest::openFdCount()) << "the pair's two HANDLEs were not both closed";
}

} // namespace
