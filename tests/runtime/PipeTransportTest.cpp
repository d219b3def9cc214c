// SPDX-License-Identifier: Apache-2.0
// The pipe transport: handles that own their descriptors, the joined pair from
// createPipes, bytes and framed messages both ways, the message size limit on both sides,
// truncated frames, a closed peer, one-way pairs, and transfers interrupted by signals.
#include "tests/support/NativeHandle.h"
#include "tests/support/OpenFdCount.h"
#include "tests/support/Platform.h"
#include "tests/support/ReplacedOperatorNew.h"

#include "xrw/runtime/XRWDescriptor.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWHandle.h"
#include "xrw/runtime/XRWIOPipePrototype.h"
#include "xrw/runtime/XRWMessage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;

using boost::intrusive_ptr;
using XRW::XRWHandle;
using XRW::XRWIOPipePrototype;
using XRW::XRWMessage;
using HandlePtr = std::shared_ptr<XRWHandle>;
using XRWTest::NativeHandle;

constexpr std::size_t kLargeAllocation = 1024 * 1024;
// On Windows the test program's replacement operator new does not see what the runtime DLL
// allocates (each DLL binds operator new when it is linked), so there the sizes are not
// measured and only the refusals are checked.
#if defined(_WIN32)
constexpr bool kAllocationsAreWatched = false;
#else
constexpr bool kAllocationsAreWatched = true;
#endif

bool isOpen(NativeHandle descriptor) {
    return XRWTest::nativeIsOpen(descriptor);
}

// A pipe with its protected close reachable.
class TestPipe : public XRWIOPipePrototype {
public:
    using XRWIOPipePrototype::close;

private:
    ~TestPipe() override = default;
};

// Two pipes over the two handles of one createPipes call. The handles are held only by the
// pipes, so dropping a pipe closes its end.
struct PipePair {
    boost::intrusive_ptr<TestPipe> a{new TestPipe()};
    boost::intrusive_ptr<TestPipe> b{new TestPipe()};

    explicit PipePair(bool framed, bool duplex = true) {
        HandlePtr h1;
        HandlePtr h2;
        if (XRWIOPipePrototype::createPipes(h1, h2, duplex, false) != 0) {
            ADD_FAILURE() << "createPipes: " << XRW::getErrorMessage();
            return;
        }
        a->attach(h1, h1);
        b->attach(h2, h2);
        a->setMessageType(framed);
        b->setMessageType(framed);
    }
};

NativeHandle descriptorOf(const boost::intrusive_ptr<TestPipe>& pipe) {
    return XRWTest::nativeOf(*pipe->getReadHandle());
}

// Reads exactly `size` bytes through `pipe`, or fewer when the stream ends or fails.
std::string readAll(TestPipe& pipe, std::size_t size) {
    std::string out;
    std::vector<char> buffer(65536);
    while (out.size() < size) {
        int got = pipe.read(buffer.data(), static_cast<int>(buffer.size()));
        if (got <= 0) {
            break;
        }
        out.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return out;
}

bool writeAll(TestPipe& pipe, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        int put = pipe.write(data.data() + done, static_cast<int>(data.size() - done));
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    }
    return data;
}

// Whether any byte waits to be read on `descriptor`, without blocking.
bool hasPendingBytes(NativeHandle descriptor) {
    return XRWTest::nativeHasPendingBytes(descriptor);
}

// Sends a raw big-endian length prefix (and optional body bytes) straight to the socket.
void sendRaw(NativeHandle descriptor, std::uint32_t length, const std::string& body = std::string(),
             std::size_t headerBytes = 4) {
    unsigned char header[4] = {
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    ASSERT_EQ(XRWTest::nativeWrite(descriptor, header, headerBytes),
              static_cast<long>(headerBytes));
    if (!body.empty()) {
        ASSERT_EQ(XRWTest::nativeWrite(descriptor, body.data(), body.size()),
                  static_cast<long>(body.size()));
    }
}

XRWMessage* const kUntouched = reinterpret_cast<XRWMessage*>(static_cast<std::uintptr_t>(0x1234));

// (On Windows the HANDLE counterparts are WindowsHandle.* in tests/windows.)
TEST(Handle, OwnsItsDescriptorUntilTheLastHolderGoes) {
    XRW_SKIP_ON_WINDOWS("descriptors; see WindowsHandle.OwnsItsHandleAndClosesItWithCloseHandle");
#if !defined(_WIN32)
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    HandlePtr first = std::make_shared<XRWHandle>(fds[0]);
    HandlePtr second = first;
    EXPECT_EQ(first->getHandle(), reinterpret_cast<void*>(static_cast<std::intptr_t>(fds[0])));
    EXPECT_EQ(first->descriptor(), fds[0]);

    first.reset();
    EXPECT_TRUE(isOpen(fds[0]));
    second.reset();
    errno = 0;
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_EQ(errno, EBADF);
    ::close(fds[1]);
#endif
}

TEST(Handle, NegativeDescriptorIsNoHandleAndClosesNothing) {
    XRW_SKIP_ON_WINDOWS(
        "descriptors; see WindowsHandle.NullAndInvalidHandleValueAreHeldAsNoHandle");
#if !defined(_WIN32)
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        XRWHandle none(-7);
        EXPECT_EQ(none.getHandle(), XRWHandle::invalidHandle());
    }
    EXPECT_TRUE(isOpen(fds[0]));
    EXPECT_TRUE(isOpen(fds[1]));
    ::close(fds[0]);
    ::close(fds[1]);
#endif
}

// Moving and releasing hand a descriptor on: it is closed once, by its last owner, and never
// by one that released it. Checked for the bare descriptor owner and for the handle over it.
#if !defined(_WIN32)
template <typename Owner, typename Get> void checkOwnershipMoves(Get get) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int spare = ::dup(fds[1]);
    ASSERT_GE(spare, 0);
    {
        Owner first(fds[0]);
        Owner moved(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_TRUE(moved.valid());
        EXPECT_EQ(get(moved), fds[0]);

        // Assigning over an owner closes what it held before.
        Owner target(fds[1]);
        target = std::move(moved);
        EXPECT_FALSE(isOpen(fds[1]));
        EXPECT_TRUE(isOpen(fds[0]));
        EXPECT_EQ(get(target), fds[0]);

        // A released descriptor stays open when its former owner goes.
        Owner releasing(spare);
        EXPECT_EQ(releasing.release(), spare);
        EXPECT_FALSE(releasing.valid());
        EXPECT_EQ(releasing.release(), -1);
    }
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_TRUE(isOpen(spare));
    ::close(spare);
}
#endif

TEST(Handle, MovingAndReleasingHandTheDescriptorOnAndCloseItOnce) {
    XRW_SKIP_ON_WINDOWS("descriptors; see WindowsHandle.MovingAndReleasingHandTheHandleOn");
#if !defined(_WIN32)
    {
        SCOPED_TRACE("XRWDescriptor");
        checkOwnershipMoves<XRW::XRWDescriptor>(
            [](const XRW::XRWDescriptor& d) { return d.get(); });
    }
    {
        SCOPED_TRACE("XRWHandle");
        checkOwnershipMoves<XRWHandle>([](const XRWHandle& h) { return h.descriptor(); });
    }
    XRWHandle none(-1);
    EXPECT_FALSE(none.valid());
    EXPECT_FALSE(XRW::XRWDescriptor().valid());
#endif
}

TEST(CreatePipes, GivesTwoOpenJoinedHandlesClosedWithTheirLastHolder) {
    struct Case {
        bool inheritable;
        bool closeOnExec;
    };
    const Case cases[] = {{false, true}, {true, false}};
    const int baseline = XRWTest::openFdCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inheritable ? "inheritable" : "close-on-exec");
        HandlePtr h1;
        HandlePtr h2;
        ASSERT_EQ(XRWIOPipePrototype::createPipes(h1, h2, true, c.inheritable), 0);
        ASSERT_TRUE(h1 && h2);
        NativeHandle d1 = XRWTest::nativeOf(*h1);
        NativeHandle d2 = XRWTest::nativeOf(*h2);
        EXPECT_NE(d1, d2);
        ASSERT_TRUE(isOpen(d1)) << "a handle was given a descriptor that is already closed";
        ASSERT_TRUE(isOpen(d2)) << "a handle was given a descriptor that is already closed";
        EXPECT_EQ(!XRWTest::nativeIsInheritable(d1), c.closeOnExec);
        EXPECT_EQ(!XRWTest::nativeIsInheritable(d2), c.closeOnExec);
        EXPECT_EQ(XRWTest::nativeWrite(d1, "x", 1), 1);
        char byte = 0;
        EXPECT_EQ(XRWTest::nativeRead(d2, &byte, 1), 1);
        EXPECT_EQ(byte, 'x');
        h1.reset();
        h2.reset();
        EXPECT_FALSE(isOpen(d1));
        EXPECT_FALSE(isOpen(d2));
    }
    EXPECT_EQ(XRWTest::openFdCount(), baseline);
}

// With no descriptor left to the process, createPipes fails, says why, and leaves the
// holders as they were.
TEST(CreatePipes, FailureLeavesTheHoldersUntouchedAndTheReasonInTheErrorText) {
    XRW_SKIP_ON_WINDOWS("no per-process handle limit to lower (RLIMIT_NOFILE) so that the pipe "
                        "cannot be made");
#if !defined(_WIN32)
    int spare[2];
    ASSERT_EQ(pipe(spare), 0);
    HandlePtr h1 = std::make_shared<XRWHandle>(spare[0]);
    HandlePtr h2 = std::make_shared<XRWHandle>(spare[1]);
    XRWHandle* before1 = h1.get();
    XRWHandle* before2 = h2.get();
    const int baseline = XRWTest::openFdCount();

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    int result = XRWIOPipePrototype::createPipes(h1, h2, true, false);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_NE(result, 0);
    EXPECT_EQ(h1.get(), before1);
    EXPECT_EQ(h2.get(), before2);
    EXPECT_EQ(std::string(XRW::getErrorMessage()),
              std::string("Can't create a pipe pair: ") + std::strerror(EMFILE));
    EXPECT_EQ(XRWTest::openFdCount(), baseline);
#endif
}

TEST(Pipe, AttachedHandleIsReportedAndClosedWhenThePipesLetGo) {
    HandlePtr h1;
    HandlePtr h2;
    ASSERT_EQ(XRWIOPipePrototype::createPipes(h1, h2, true, false), 0);
    const NativeHandle d1 = XRWTest::nativeOf(*h1);
    boost::intrusive_ptr<TestPipe> pipe(new TestPipe());
    EXPECT_FALSE(pipe->getReadHandle());
    EXPECT_EQ(pipe->attach(h1, h1), 0);
    EXPECT_EQ(pipe->getReadHandle(), h1);
    EXPECT_EQ(pipe->getWriteHandle(), h1);
    h1.reset();
    EXPECT_TRUE(isOpen(d1));
    EXPECT_EQ(pipe->close(0), 0);
    EXPECT_FALSE(pipe->getReadHandle());
    EXPECT_FALSE(pipe->getWriteHandle());
    EXPECT_FALSE(isOpen(d1));
}

TEST(Pipe, BytesTravelBothWays) {
    PipePair pair(false);
    ASSERT_EQ(pair.a->write("ping", 4), 4);
    char buffer[16] = {};
    ASSERT_EQ(pair.b->read(buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    ASSERT_EQ(pair.b->write("pong!", 5), 5);
    ASSERT_EQ(pair.a->read(buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "pong!");

    // More than a socket buffer holds, in both directions at once.
    const std::string forth = pattern(3 * 1024 * 1024);
    const std::string back = pattern(2 * 1024 * 1024 + 7);
    std::string gotForth;
    std::thread reader([&] { gotForth = readAll(*pair.b, forth.size()); });
    std::thread writer([&] { EXPECT_TRUE(writeAll(*pair.b, back)); });
    EXPECT_TRUE(writeAll(*pair.a, forth));
    std::string gotBack = readAll(*pair.a, back.size());
    reader.join();
    writer.join();
    EXPECT_TRUE(gotForth == forth);
    EXPECT_TRUE(gotBack == back);
}

TEST(Pipe, MessagesTravelWholeAndInOrderBothWays) {
    const std::string payloads[] = {
        "", "a", std::string("nul\0inside", 10), pattern(100 * 1024), pattern(1024 * 1024 + 3),
    };
    PipePair pair(true);
    struct Direction {
        const char* name;
        TestPipe* from;
        TestPipe* to;
    };
    const Direction directions[] = {{"a to b", pair.a.get(), pair.b.get()},
                                    {"b to a", pair.b.get(), pair.a.get()}};
    for (const Direction& d : directions) {
        SCOPED_TRACE(d.name);
        std::thread writer([&] {
            for (const std::string& payload : payloads) {
                XRWMessage message(payload);
                EXPECT_EQ(d.from->writeMessage(&message), 0) << XRW::getErrorMessage();
            }
        });
        for (const std::string& payload : payloads) {
            SCOPED_TRACE(payload.size());
            XRWMessage* message = nullptr;
            EXPECT_EQ(d.to->readMessage(message), 0) << XRW::getErrorMessage();
            if (message == nullptr) {
                d.to->close(0); // lets a writer still waiting for room fail
                break;
            }
            EXPECT_TRUE(message->getPayload() == payload);
            delete message;
        }
        writer.join();
    }
}

TEST(Pipe, MessageTransfersFailWithoutFramingOrHandle) {
    struct Case {
        const char* name;
        bool framed;
        bool attached;
    };
    const Case cases[] = {
        {"framing off", false, true}, {"no handle", true, false}, {"closed", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pair(c.framed);
        boost::intrusive_ptr<TestPipe> pipe = pair.a;
        if (!c.attached) {
            pipe = boost::intrusive_ptr<TestPipe>(new TestPipe());
            pipe->setMessageType(true);
        } else if (std::string(c.name) == "closed") {
            pipe->close(0);
        }
        XRWMessage message("data");
        XRW::setErrorMessage("stale");
        EXPECT_NE(pipe->writeMessage(&message), 0);
        EXPECT_STRNE(XRW::getErrorMessage(), "stale");
        XRWMessage* received = kUntouched;
        EXPECT_NE(pipe->readMessage(received), 0);
        EXPECT_EQ(received, kUntouched);
        EXPECT_FALSE(hasPendingBytes(descriptorOf(pair.b)));
        if (!c.framed) {
            EXPECT_EQ(pipe->write("x", 1), 1) << "bytes still flow without framing";
        } else {
            char byte;
            EXPECT_LT(pipe->write("x", 1), 0);
            EXPECT_LT(pipe->read(&byte, 1), 0);
        }
    }
    PipePair pair(true);
    EXPECT_NE(pair.a->writeMessage(nullptr), 0);
    EXPECT_FALSE(hasPendingBytes(descriptorOf(pair.b)));
}

TEST(Pipe, MessageOverTheLimitIsRefusedBeforeAnythingIsSent) {
    {
        PipePair pair(true);
#if !defined(_WIN32) // (On Windows such a send blocks until CTest's timeout ends the test.)
        // Nobody reads: a send that was wrongly let through gives up after a while instead
        // of blocking the test.
        timeval patience{2, 0};
        ASSERT_EQ(
            setsockopt(descriptorOf(pair.a), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience),
            0);
#endif
        XRWMessage tooLong(std::string(XRWMessage::m_maxSize + 1, 'x'));
        EXPECT_NE(pair.a->writeMessage(&tooLong), 0);
        EXPECT_THAT(std::string(XRW::getErrorMessage()), HasSubstr("exceeds the limit"))
            << XRW::getErrorMessage();
        EXPECT_FALSE(hasPendingBytes(descriptorOf(pair.b)));
    }

    // The limit itself is allowed.
    PipePair pair(true);
    const std::string atLimit = pattern(XRWMessage::m_maxSize);
    std::thread writer([&] {
        XRWMessage message(atLimit);
        EXPECT_EQ(pair.a->writeMessage(&message), 0) << XRW::getErrorMessage();
    });
    XRWMessage* received = nullptr;
    EXPECT_EQ(pair.b->readMessage(received), 0) << XRW::getErrorMessage();
    writer.join();
    ASSERT_NE(received, nullptr);
    EXPECT_TRUE(received->getPayload() == atLimit);
    delete received;
}

// A peer announcing more than the limit is refused from the header alone: no buffer of
// that size is ever made.
TEST(Pipe, AnnouncedLengthOverTheLimitIsRefusedWithoutAllocating) {
    const std::uint32_t lengths[] = {XRWMessage::m_maxSize + 1, 0x80000000u, 0xFFFFFFFFu};
    for (std::uint32_t length : lengths) {
        SCOPED_TRACE(length);
        PipePair pair(true);
        sendRaw(descriptorOf(pair.b), length);
        XRWMessage* received = kUntouched;
        XRWTest::resetLargestAllocation();
        EXPECT_NE(pair.a->readMessage(received), 0);
        if (kAllocationsAreWatched) {
            EXPECT_LT(XRWTest::largestAllocation(), kLargeAllocation);
        }
        EXPECT_EQ(received, kUntouched);
        EXPECT_THAT(std::string(XRW::getErrorMessage()), HasSubstr("exceeds the limit"))
            << XRW::getErrorMessage();
    }

    // The same measure sees the buffer of a length that is allowed.
    PipePair pair(true);
    const std::string body = pattern(2 * kLargeAllocation);
    std::thread writer(
        [&] { sendRaw(descriptorOf(pair.b), static_cast<std::uint32_t>(body.size()), body); });
    XRWMessage* received = nullptr;
    XRWTest::resetLargestAllocation();
    EXPECT_EQ(pair.a->readMessage(received), 0) << XRW::getErrorMessage();
    if (kAllocationsAreWatched) {
        EXPECT_GE(XRWTest::largestAllocation(), body.size());
    }
    writer.join();
    ASSERT_NE(received, nullptr);
    EXPECT_TRUE(received->getPayload() == body);
    delete received;
}

TEST(Pipe, TruncatedFrameIsAnErrorAndYieldsNoMessage) {
    struct Case {
        const char* name;
        std::size_t headerBytes;
        std::uint32_t length;
        std::string body;
        const char* error;
    };
    const Case cases[] = {
        {"nothing before the close", 0, 0, "", "Peer closed the pipe"},
        {"half a header", 2, 10, "", "Truncated message header"},
        {"header without body", 4, 10, "", "Truncated message body"},
        {"part of the body", 4, 10, "abcd", "Truncated message body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipePair pair(true);
        if (c.headerBytes > 0) {
            sendRaw(descriptorOf(pair.b), c.length, c.body, c.headerBytes);
        }
        pair.b.reset();
        XRWMessage* received = kUntouched;
        EXPECT_NE(pair.a->readMessage(received), 0);
        EXPECT_EQ(received, kUntouched);
        EXPECT_STREQ(XRW::getErrorMessage(), c.error);
    }
}

// With SIGPIPE at its default action a write that raised it would end the process.
TEST(Pipe, ClosedPeerGivesEndOfStreamAndFailedWritesWithoutSignal) {
#if !defined(_WIN32) // Windows has no SIGPIPE; the closed peer's results are checked alike.
    struct sigaction previous {};
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &byDefault, &previous), 0);
#endif

    PipePair pair(true);
    ASSERT_EQ(pair.b->write("last", 4), 4);
    pair.b.reset();
    char buffer[8];
    EXPECT_EQ(pair.a->read(buffer, sizeof buffer), 4) << "bytes sent before the close arrive";
    EXPECT_EQ(pair.a->read(buffer, sizeof buffer), 0);
    EXPECT_EQ(pair.a->write("x", 1), -1);
    XRWMessage message("after close");
    EXPECT_NE(pair.a->writeMessage(&message), 0);
#if defined(_WIN32)
    // ERROR_NO_DATA ("The pipe is being closed.") or ERROR_BROKEN_PIPE.
    const std::string error = XRW::getErrorMessage();
    EXPECT_THAT(error, AnyOf(HasSubstr("(error 232)"), HasSubstr("(error 109)")));
#else
    EXPECT_THAT(std::string(XRW::getErrorMessage()), HasSubstr(std::strerror(EPIPE)))
        << XRW::getErrorMessage();

    sigaction(SIGPIPE, &previous, nullptr);
#endif
}

TEST(Pipe, OneWayPairCarriesBytesFromTheFirstHandleToTheSecondOnly) {
    PipePair pair(false, false);
    ASSERT_EQ(pair.a->write("forward", 7), 7);
    char buffer[16];
    ASSERT_EQ(pair.b->read(buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer, 7), "forward");
    EXPECT_EQ(pair.b->write("back", 4), -1) << "the reading handle wrote";
    EXPECT_EQ(pair.a->read(buffer, sizeof buffer), 0) << "the writing handle has nothing to read";
}

#if !defined(_WIN32)
int sendBufferOf(int descriptor) {
    int size = -1;
    socklen_t length = sizeof size;
    EXPECT_EQ(getsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
    return size;
}

// The send buffer the system grants for a request of `size` bytes: Linux caps the request
// at net.core.wmem_max and doubles it.
int grantedSendBuffer(int size) {
    int limit = size;
    if (FILE* file = std::fopen("/proc/sys/net/core/wmem_max", "r")) {
        if (std::fscanf(file, "%d", &limit) != 1) {
            limit = size;
        }
        std::fclose(file);
    }
    return 2 * std::min(size, limit);
}
#endif

// A pipe that carries bulk data gets room for about 1 MiB in flight at its first write of
// 64 KiB or more; a pipe that only passes smaller pieces, and the peer that does not write,
// keep the system's default.
TEST(Pipe, FirstBulkWriteEnlargesOnlyThatHandlesSendBuffer) {
    XRW_SKIP_ON_WINDOWS("no socket send buffer: a named pipe's buffers (1 MiB each way) are set "
                        "when createPipes makes it");
#if !defined(_WIN32)
    PipePair pair(false);
    const int writer = descriptorOf(pair.a);
    const int peer = descriptorOf(pair.b);
    const int defaultSize = sendBufferOf(writer);
    if (defaultSize >= grantedSendBuffer(512 * 1024)) {
        GTEST_SKIP() << "the system's default send buffer is already " << defaultSize << " bytes";
    }
    const std::string small = pattern(64 * 1024 - 1);
    ASSERT_TRUE(writeAll(*pair.a, small));
    EXPECT_EQ(readAll(*pair.b, small.size()), small);
    EXPECT_EQ(sendBufferOf(writer), defaultSize) << "a write under 64 KiB changed the buffer";

    const std::string bulk = pattern(64 * 1024);
    ASSERT_EQ(pair.a->write(bulk.data(), static_cast<int>(bulk.size())),
              static_cast<int>(bulk.size()));
    EXPECT_EQ(readAll(*pair.b, bulk.size()), bulk);
    EXPECT_EQ(sendBufferOf(writer), grantedSendBuffer(512 * 1024));
    EXPECT_EQ(sendBufferOf(peer), defaultSize);
#endif
}

// Signals whose handler is installed without SA_RESTART interrupt blocked transfers with
// EINTR; each transfer goes on and completes once its peer acts.
#if !defined(_WIN32)
std::atomic<int> g_signals{0};
void countSignal(int) {
    g_signals.fetch_add(1);
}
#endif

class InterruptedTransfer : public ::testing::Test {
protected:
#if defined(_WIN32)
    void SetUp() override {
        GTEST_SKIP() << "not applicable on Windows: no signal interrupts a blocked ReadFile or "
                        "WriteFile";
    }
#else
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler = &countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ASSERT_EQ(sigaction(SIGUSR1, &action, &m_previous), 0);
    }
    void TearDown() override {
        sigaction(SIGUSR1, &m_previous, nullptr);
    }
#endif

    // Interrupts `thread` repeatedly while it waits for its peer: at least 40 times, and
    // until it has handled a few of the signals (a sanitizer may hold a signal back until
    // the thread enters a system call). `done` is set by the thread when its transfer
    // returns, which it must not do before the peer acts.
    static void interrupt(std::thread& thread, const std::atomic<bool>& done) {
#if defined(_WIN32)
        static_cast<void>(thread);
        static_cast<void>(done);
#else
        const int before = g_signals.load();
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int sent = 0; sent < 40 || g_signals.load() < before + 5; ++sent) {
            if (done.load() || std::chrono::steady_clock::now() > giveUp) {
                break;
            }
            pthread_kill(thread.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_FALSE(done.load()) << "the transfer returned before its peer acted";
        EXPECT_GE(g_signals.load(), before + 5) << "the thread handled too few signals";
#endif
    }

#if !defined(_WIN32)
private:
    struct sigaction m_previous {};
#endif
};

TEST_F(InterruptedTransfer, ReadWaitsThroughSignalsForTheData) {
    PipePair pair(false);
    int got = -2;
    char buffer[8] = {};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        got = pair.a->read(buffer, sizeof buffer);
        done = true;
    });
    interrupt(reader, done);
    EXPECT_EQ(pair.b->write("late", 4), 4);
    reader.join();
    EXPECT_EQ(got, 4);
    EXPECT_EQ(std::string(buffer, 4), "late");
}

TEST_F(InterruptedTransfer, MessageReadWaitsThroughSignalsBetweenHeaderAndBody) {
    PipePair pair(true);
    int result = -2;
    XRWMessage* received = nullptr;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        result = pair.a->readMessage(received);
        done = true;
    });
    interrupt(reader, done);
    const NativeHandle peer = descriptorOf(pair.b);
    EXPECT_EQ(XRWTest::nativeWrite(peer, "\0\0", 2), 2);
    interrupt(reader, done);
    EXPECT_EQ(XRWTest::nativeWrite(peer, "\0\5", 2), 2);
    interrupt(reader, done);
    EXPECT_EQ(XRWTest::nativeWrite(peer, "hel", 3), 3);
    interrupt(reader, done);
    EXPECT_EQ(XRWTest::nativeWrite(peer, "lo", 2), 2);
    reader.join();
    ASSERT_EQ(result, 0) << XRW::getErrorMessage();
    ASSERT_NE(received, nullptr);
    EXPECT_EQ(received->getPayload(), "hello");
    delete received;
}

TEST_F(InterruptedTransfer, MessageWriteWaitsThroughSignalsForRoomInThePipe) {
    PipePair pair(true);
    const std::string payload = pattern(8 * 1024 * 1024);
    int result = -2;
    XRWMessage message(payload);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        result = pair.a->writeMessage(&message);
        done = true;
        pair.a->close(0); // a writer that gave up must not leave the reader waiting
    });
    interrupt(writer, done);
    XRWMessage* received = nullptr;
    EXPECT_EQ(pair.b->readMessage(received), 0) << XRW::getErrorMessage();
    writer.join();
    EXPECT_EQ(result, 0);
    ASSERT_NE(received, nullptr);
    EXPECT_TRUE(received->getPayload() == payload);
    delete received;
}

} // namespace
