// SPDX-License-Identifier: Apache-2.0
// The local pipe channel and the local connector over real socket pairs: log lines and
// handles, both directions, lifetimes, and failures made real (few descriptors, a closed
// peer, sizes beyond one system call).
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/channel/XRWChannelEndLocalPrototype.h"
#include "xrw/channel/XRWChannelLocalPrototype.h"
#include "xrw/channel/XRWHaulConnectorLocal.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWHandle.h"

#include "tests/support/LogCapture.h"
#include "tests/support/NativeHandle.h"
#include "tests/support/OpenFdCount.h"
#include "tests/support/Platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

using ::testing::ElementsAre;

using boost::intrusive_ptr;
using XRW::XRWChannelEndLocalPrototype;
using XRW::XRWChannelEndPrototype;
using XRW::XRWChannelPrototype;
using XRW::XRWHandle;
using XRW::XRWHaulConnector;
using XRW::XRWHaulConnectorLocal;
using XRW::XRWMessage;
using XRWTest::LogCapture;
using XRWTest::LogLine;

// Tests the local channel over real descriptors, checking results, exact log lines and the number
// of open descriptors together. connectChannel() makes a channel through the connector, while
// tests that need to watch the ends themselves call createChannel() with RecordingEnd objects. Log
// captures start after the setup when just the later lines matter, and handle values are noted
// before a close because an end no longer reports them afterwards. The fault tests provoke real
// failures: no free descriptor, an empty end, a peer that has gone, and sizes above INT_MAX.
const std::string kPrefix = "[XRWChannelEndLocalPrototype::createChannel] ";
// All 32 bits set, which is what value() gives for the handle of an end that is closed or was
// never attached.
const unsigned kInvalid = 4294967295u;

// Turns a pointer-sized handle into the number that the log lines show. Only the low 32 bits are
// kept: descriptor 7 stays 7, and a handle with all bits set becomes 4294967295.
unsigned value(void* native) {
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(native));
}

std::string closedLine(unsigned handle) {
    return kPrefix + "Closed handle " + std::to_string(handle);
}

std::vector<LogLine> oneLine(int level, const std::string& text) {
    return {LogLine{level, text}};
}

// Asks the system, not the end object, so it also notices a close that was logged but not carried
// out. Numbers are reused, so ask before anything else can open a descriptor.
bool isOpen(unsigned descriptor) {
#if defined(_WIN32)
    return XRWTest::nativeIsOpen(reinterpret_cast<void*>(static_cast<std::uintptr_t>(descriptor)));
#else
    // Only EBADF means closed. errno is looked at just when fcntl has failed, so an old value in
    // it does no harm.
    return fcntl(static_cast<int>(descriptor), F_GETFD) != -1 || errno != EBADF;
#endif
}

// The connector is a local object and is gone when this returns, so each test also shows that a
// channel can outlive the connector that made it. A failure comes back as an empty pointer.
boost::intrusive_ptr<XRWChannelPrototype> connectChannel() {
    XRWHaulConnectorLocal connector{boost::intrusive_ptr<XRW::XRWHaulSerializerBasePrototype>()};
    return connector.connect(boost::shared_ptr<XRWHaulConnector>());
}

// Moves `bytes` from one end to the other, collecting short reads.
void carry(XRWChannelEndPrototype& from, XRWChannelEndPrototype& to, std::string bytes) {
    unsigned long accepted = 0;
    // The whole block is written before the same thread reads any of it, so `bytes` has to fit in
    // what the channel can hold. A failed assertion leaves this helper only; the calling test goes
    // on.
    ASSERT_EQ(0, from.blockedWrite(&bytes[0], bytes.size(), &accepted));
    ASSERT_EQ(bytes.size(), accepted);
    std::string got(bytes.size(), '\0');
    std::size_t done = 0;
    while (done < got.size()) {
        unsigned long moved = 0;
        ASSERT_EQ(0, to.blockedRead(&got[done], got.size() - done, &moved));
        // A successful read of 0 bytes means end of stream; without this check the loop would
        // never finish.
        ASSERT_NE(0u, moved);
        done += moved;
    }
    EXPECT_TRUE(got == bytes);
}

// An end that records the calls its channel makes on it.
class RecordingEnd : public XRWChannelEndLocalPrototype {
public:
    // Counts the call and then does the real work, so the recorded end behaves like a plain one.
    int attach(std::shared_ptr<XRWHandle> read, std::shared_ptr<XRWHandle> write) override {
        ++attachCalls;
        return XRWChannelEndLocalPrototype::attach(read, write);
    }
    // closeHandle() arrives here with reason 0, as the test of closeHandle() checks.
    int close(int reason) override {
        closeReasons.push_back(reason);
        return XRWChannelEndLocalPrototype::close(reason);
    }

    int attachCalls = 0;
    std::vector<int> closeReasons;
};

#if defined(_WIN32)
// Windows has no per-process handle limit that a test could lower: the tests that need
// one skip there.
constexpr const char* kNoHandleLimit =
    "no per-process handle limit to lower (RLIMIT_NOFILE) so that the pipe pair cannot be "
    "made; the 422 path is still run by CreateChannelWithAnEmptyEndFailsWithoutMakingDescriptors";
class FewDescriptors {
public:
    // The stub lets the tests compile. If one were not skipped, its assertion on ok() would stop
    // it before it ran without a limit in force.
    bool ok() const { return false; }
};
#else
// Lowers the soft descriptor limit to the lowest free descriptor, so that no new
// descriptor can be made, and restores it on destruction.
class FewDescriptors {
public:
    FewDescriptors() {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        // open() returns the lowest free number, so each number below it is in use. If that is 5,
        // a limit of 5 permits 0 to 4 and leaves no number for a new descriptor, while those
        // already open keep working.
        int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(probe);
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(probe);
        // Checks the probe first, so a failed open is never turned into a limit, and ok() then
        // reports false.
        m_ok = probe >= 0 && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    // Just the soft limit was changed, so raising it back to the saved value needs no privilege.
    ~FewDescriptors() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};
#endif

TEST(LocalChannel, ConnectLogsCreatedPipesWithTheSourceHandleFirst) {
    LogCapture log;
    boost::intrusive_ptr<XRWChannelPrototype> channel = connectChannel();
    ASSERT_TRUE(channel);
    unsigned h1 = value(channel->getSrc()->getReadHandle());
    unsigned h2 = value(channel->getDst()->getReadHandle());
    EXPECT_NE(h1, h2);
    // An end uses one handle for both directions, so its read and write handles are equal; that is
    // why two numbers in the log line describe the whole channel.
    EXPECT_EQ(h1, value(channel->getSrc()->getWriteHandle()));
    EXPECT_EQ(h2, value(channel->getDst()->getWriteHandle()));
    std::vector<LogLine> expected = {
        {4, kPrefix + "Created pipes, h1=" + std::to_string(h1) + ", h2=" + std::to_string(h2)}};
    EXPECT_EQ(expected, log.lines());
}

TEST(LocalChannel, BothDirectionsCarryBytesAndMessages) {
    boost::intrusive_ptr<XRWChannelPrototype> channel = connectChannel();
    ASSERT_TRUE(channel);
    struct Direction {
        const char* name;
        boost::intrusive_ptr<XRWChannelEndPrototype> from;
        boost::intrusive_ptr<XRWChannelEndPrototype> to;
    };
    // Both ends can read and write, so the same checks run once each way over one channel.
    const Direction directions[] = {{"source to sink", channel->getSrc(), channel->getDst()},
                                    {"sink to source", channel->getDst(), channel->getSrc()}};
    for (const Direction& d : directions) {
        SCOPED_TRACE(d.name);
        carry(*d.from, *d.to, std::string("bytes from ") + d.name);
        // The empty payload checks that a message without content is still delivered as a message,
        // and 100000 bytes give one far larger than a few short lines.
        for (std::string payload :
             {std::string(), std::string("one message"), std::string(100000, 'm')}) {
            XRWMessage sent(payload);
            // Sent in full before the same thread receives it, so the channel has to be able to
            // hold the whole message.
            ASSERT_EQ(0, d.from->sendMessage(&sent));
            XRWMessage* received = nullptr;
            ASSERT_EQ(0, d.to->recvMessage(received));
            ASSERT_NE(nullptr, received);
            EXPECT_TRUE(payload == received->getPayload());
            // The message received belongs to the caller, who has to delete it.
            delete received;
        }
    }
}

TEST(LocalChannel, TwoConnectsGiveIndependentChannelsWithTheirOwnPipes) {
    LogCapture log;
    boost::intrusive_ptr<XRWChannelPrototype> first = connectChannel();
    boost::intrusive_ptr<XRWChannelPrototype> second = connectChannel();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(2u, log.matching("Created pipes").size());
    unsigned handles[] = {
        value(first->getSrc()->getReadHandle()), value(first->getDst()->getReadHandle()),
        value(second->getSrc()->getReadHandle()), value(second->getDst()->getReadHandle())};
    // Compares each of the six pairs once. Both channels are still alive here, so equal numbers
    // could only mean a shared handle.
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            EXPECT_NE(handles[i], handles[j]);
        }
    }
    // The second channel is used first, so bytes that crossed over to the other channel would turn
    // up in the wrong order or not at all.
    carry(*second->getSrc(), *second->getDst(), "second");
    carry(*first->getSrc(), *first->getDst(), "first");
}

TEST(LocalChannel, DroppingTheChannelClosesTheSinkEndBeforeTheSourceEnd) {
    boost::intrusive_ptr<XRWChannelPrototype> channel = connectChannel();
    ASSERT_TRUE(channel);
    unsigned h1 = value(channel->getSrc()->getReadHandle());
    unsigned h2 = value(channel->getDst()->getReadHandle());
    // Started after the connect, so the "Created pipes" line is not captured and the two closes
    // can be compared exactly.
    LogCapture log;
    channel.reset();
    // The order is part of the check: h2, the sink end, has to be closed before h1.
    std::vector<LogLine> expected = {{4, closedLine(h2)}, {4, closedLine(h1)}};
    EXPECT_EQ(expected, log.lines());
    EXPECT_FALSE(isOpen(h1));
    EXPECT_FALSE(isOpen(h2));
}

TEST(LocalChannel, AnEndHeldBeyondItsChannelStaysOpenUntilItsLastReference) {
    boost::intrusive_ptr<XRWChannelPrototype> channel = connectChannel();
    ASSERT_TRUE(channel);
    boost::intrusive_ptr<XRWChannelEndPrototype> src = channel->getSrc();
    unsigned h1 = value(src->getReadHandle());
    unsigned h2 = value(channel->getDst()->getReadHandle());
    LogCapture log;
    channel.reset();
    // Dropping the channel releases its reference to each end. The sink end had no other and
    // closes; the source end is still held by `src`.
    EXPECT_EQ(oneLine(4, closedLine(h2)), log.lines());
    EXPECT_TRUE(isOpen(h1));
    // The peer is gone: a read is a successful read of 0 bytes (end of stream).
    char byte = 0;
    // Starts at a value the read cannot produce, so that the 0 below is known to have been written
    // by the call.
    unsigned long moved = 99;
    EXPECT_EQ(0, src->blockedRead(&byte, 1, &moved));
    EXPECT_EQ(0u, moved);
    log.clear();
    src.reset();
    EXPECT_EQ(oneLine(4, closedLine(h1)), log.lines());
    EXPECT_FALSE(isOpen(h1));
}

TEST(LocalChannel, CloseHandleClosesOnceAndTheDestructorThenLogsTheInvalidValue) {
    boost::intrusive_ptr<RecordingEnd> end1(new RecordingEnd());
    boost::intrusive_ptr<RecordingEnd> end2(new RecordingEnd());
    // Attaches each of the two ends exactly once, as the counters show.
    ASSERT_EQ(0, XRWChannelEndLocalPrototype::createChannel(end1, end2));
    EXPECT_EQ(1, end1->attachCalls);
    EXPECT_EQ(1, end2->attachCalls);
    unsigned h1 = value(end1->getReadHandle());
    LogCapture log;
    EXPECT_EQ(0, end1->closeHandle());
    EXPECT_THAT(end1->closeReasons, ElementsAre(0));
    EXPECT_EQ(oneLine(4, closedLine(h1)), log.lines());
    EXPECT_FALSE(isOpen(h1));
    EXPECT_EQ(kInvalid, value(end1->getReadHandle()));
    char byte = 'x';
    // A marker: a failed transfer must leave the count alone, so it still has to be 77 afterwards.
    unsigned long moved = 77;
    EXPECT_EQ(-1, end1->blockedWrite(&byte, 1, &moved));
    EXPECT_EQ(-1, end1->blockedRead(&byte, 1, &moved));
    EXPECT_EQ(77u, moved);
    log.clear();
    // The destructor closes again without asking whether it was done before. The handle is invalid
    // by then, so it logs 4294967295 and not the old number, which may already belong to something
    // else.
    end1.reset();
    EXPECT_EQ(oneLine(4, closedLine(kInvalid)), log.lines());
}

TEST(LocalChannel, GetSrcTwiceGivesTheSameEndCountedOnceAcrossBothInterfaces) {
    boost::intrusive_ptr<XRWChannelPrototype> channel = connectChannel();
    ASSERT_TRUE(channel);
    boost::intrusive_ptr<XRWChannelEndPrototype> a = channel->getSrc();
    // The counts below are compared with this one, so the test does not depend on how many
    // references the channel itself holds.
    std::int32_t count = a->refCount();
    boost::intrusive_ptr<XRWChannelEndPrototype> b = channel->getSrc();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(count + 1, a->refCount());
    // Reaches the other interface of the same object through a cast. The count has to rise by one
    // here as well; with a separate count per interface the object could be destroyed while still
    // in use.
    boost::intrusive_ptr<XRW::XRWIOPipePrototype> asPipe(
        dynamic_cast<XRW::XRWIOPipePrototype*>(a.get()));
    ASSERT_TRUE(asPipe);
    EXPECT_EQ(count + 2, a->refCount());
    unsigned h1 = value(a->getReadHandle());
    LogCapture log;
    channel.reset();
    a.reset();
    b.reset();
    // The channel, `a` and `b` have let go, so the pointer to the other interface is the last
    // owner and alone keeps the end open.
    EXPECT_EQ(1, asPipe->refCount());
    EXPECT_EQ(1u, log.lines().size()); // only the sink end has gone
    asPipe.reset();
    EXPECT_EQ(1u, log.matching(closedLine(h1)).size());
}

TEST(LocalChannel, AnEndNeverAttachedReportsTheInvalidHandleAndFailsTransfers) {
    LogCapture log;
    boost::intrusive_ptr<XRWChannelEndLocalPrototype> end(new XRWChannelEndLocalPrototype());
    EXPECT_EQ(XRWHandle::invalidHandle(), end->getReadHandle());
    EXPECT_EQ(XRWHandle::invalidHandle(), end->getWriteHandle());
    char byte = 'x';
    unsigned long moved = 77;
    EXPECT_EQ(-1, end->blockedRead(&byte, 1, &moved));
    EXPECT_EQ(-1, end->blockedWrite(&byte, 1, &moved));
    EXPECT_EQ(77u, moved);
    XRWMessage message("m");
    EXPECT_NE(0, end->sendMessage(&message));
    // Starts as null and must stay null after the failure, so there is nothing to delete.
    XRWMessage* received = nullptr;
    EXPECT_NE(0, end->recvMessage(received));
    EXPECT_EQ(nullptr, received);
    EXPECT_EQ(0, end->closeHandle());
    end.reset();
    // One line comes from closeHandle() and one from the destructor. Closing an end that never had
    // a handle succeeds and is logged like any other close.
    std::vector<LogLine> expected = {{4, closedLine(kInvalid)}, {4, closedLine(kInvalid)}};
    EXPECT_EQ(expected, log.lines());
}

// UndefinedBehaviorSanitizer checks a dynamic type the first time it meets it through a
// pipe of its own, which fails once no descriptor is left; running the same path once
// beforehand lets it know the types.
void showTypesToSanitizers() {
    boost::intrusive_ptr<RecordingEnd> end1(new RecordingEnd());
    boost::intrusive_ptr<RecordingEnd> end2(new RecordingEnd());
    XRWChannelEndLocalPrototype::createChannel(end1, end2);
    // The returned channel is dropped at the end of this statement, so the closing path is run
    // once as well.
    connectChannel();
}

TEST(LocalChannelFaults, CreatePipesFailingWithNoFreeDescriptorGives422AndOneLevel1Line) {
    XRW_SKIP_ON_WINDOWS(kNoHandleLimit);
    // Comes before the descriptor count and the log capture, so that its own descriptors and log
    // lines do not appear in them.
    showTypesToSanitizers();
    boost::intrusive_ptr<RecordingEnd> end1(new RecordingEnd());
    boost::intrusive_ptr<RecordingEnd> end2(new RecordingEnd());
    int before = XRWTest::openFdCount();
    LogCapture log;
    int result;
    {
        // The limit covers just this one call and is lifted at the end of the block, before the
        // checks below run.
        FewDescriptors limit;
        ASSERT_TRUE(limit.ok());
        result = XRWChannelEndLocalPrototype::createChannel(end1, end2);
    }
    EXPECT_EQ(422, result);
    // Taken first, because the expected log line is built from it: the logged reason and the error
    // text must be the same.
    std::string reason = XRW::getErrorMessage();
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(oneLine(1, kPrefix + "Failed to create channel: " + reason), log.lines());
    // On failure neither end may have been attached; a single attached end would look usable while
    // having no peer.
    EXPECT_EQ(0, end1->attachCalls);
    EXPECT_EQ(0, end2->attachCalls);
    EXPECT_EQ(XRWHandle::invalidHandle(), end1->getReadHandle());
    EXPECT_EQ(before, XRWTest::openFdCount());
}

TEST(LocalChannelFaults, ConnectFailingWithNoFreeDescriptorIsEmptyAndDestroysBothEnds) {
    XRW_SKIP_ON_WINDOWS(kNoHandleLimit);
    showTypesToSanitizers();
    int before = XRWTest::openFdCount();
    LogCapture log;
    boost::intrusive_ptr<XRWChannelPrototype> channel;
    {
        FewDescriptors limit;
        ASSERT_TRUE(limit.ok());
        channel = connectChannel();
    }
    EXPECT_FALSE(channel);
    // The failure is logged first. The two ends existed by then and are destroyed without ever
    // having been attached, which gives two closing lines with the invalid value.
    std::vector<LogLine> expected = {
        {1, kPrefix + "Failed to create channel: " + XRW::getErrorMessage()},
        {4, closedLine(kInvalid)},
        {4, closedLine(kInvalid)}};
    EXPECT_EQ(expected, log.lines());
    EXPECT_EQ(before, XRWTest::openFdCount());
}

// createChannel given an empty end fails like a missing pipe pair (422, one level-1 line)
// before making any descriptor, and leaves the end it was given unattached.
TEST(LocalChannelFaults, CreateChannelWithAnEmptyEndFailsWithoutMakingDescriptors) {
    struct EmptyCase {
        const char* name;
        bool first;
        bool second;
    };
    const EmptyCase emptyCases[] = {
        {"first empty", false, true}, {"second empty", true, false}, {"both empty", false, false}};
    for (const EmptyCase& c : emptyCases) {
        SCOPED_TRACE(c.name);
        // An empty pointer stands for the end that is left out, so the three cases cover a gap in
        // the first place, in the second and in both.
        boost::intrusive_ptr<RecordingEnd> end1(c.first ? new RecordingEnd() : nullptr);
        boost::intrusive_ptr<RecordingEnd> end2(c.second ? new RecordingEnd() : nullptr);
        int before = XRWTest::openFdCount();
        LogCapture log;
        EXPECT_EQ(422, XRWChannelEndLocalPrototype::createChannel(end1, end2));
        std::string reason = XRW::getErrorMessage();
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(oneLine(1, kPrefix + "Failed to create channel: " + reason), log.lines());
        // Equal counts show that no descriptor is left over, also in the cases where one of the
        // two ends was usable.
        EXPECT_EQ(before, XRWTest::openFdCount());
        for (const boost::intrusive_ptr<RecordingEnd>& end : {end1, end2}) {
            if (end) {
                EXPECT_EQ(0, end->attachCalls);
                // The end that was supplied must be left as it was, so its owner can still use it
                // for another attempt.
                EXPECT_EQ(XRWHandle::invalidHandle(), end->getReadHandle());
            }
        }
    }
}

// A write to an end whose peer has gone fails with -1 and raises no SIGPIPE (with SIGPIPE
// at its default action, a raised signal would end the test process); buffered transfers
// over such an end fail instead of hanging.
TEST(LocalChannelFaults, AClosedPeerFailsWritesWithoutSigpipeAndEndsBufferedReads) {
#if !defined(_WIN32) // Windows has no SIGPIPE; the closed peer's failures are checked alike.
    struct sigaction previous {};
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    // The process may have inherited an ignored SIGPIPE, which would hide a raised signal, so the
    // default action is set here and the earlier one is kept for the end of the test.
    ASSERT_EQ(0, sigaction(SIGPIPE, &deflt, &previous));
    sigset_t pipeOnly, savedMask;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    // A blocked signal would not end the process either, so it is also unblocked for this thread.
    ASSERT_EQ(0, pthread_sigmask(SIG_UNBLOCK, &pipeOnly, &savedMask));
#endif

    struct PeerCase {
        const char* name;
        bool dropChannel; // else: the sink end closes its handle while the channel holds it
    };
    const PeerCase peerCases[] = {{"peer closed its handle", false}, {"peer end destroyed", true}};
    for (const PeerCase& c : peerCases) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<XRWChannelPrototype> channel = connectChannel();
        ASSERT_TRUE(channel);
        boost::intrusive_ptr<XRWChannelEndPrototype> src = channel->getSrc();
        // Covers two ways for a peer to go: the end object is destroyed with its channel, or it
        // still exists but has closed its handle.
        if (c.dropChannel) {
            channel.reset();
        } else {
            channel->getDst()->closeHandle();
        }
        std::vector<char> bytes(100000, 'b');
        unsigned long moved = 77;
        EXPECT_EQ(-1, src->blockedWrite(bytes.data(), bytes.size(), &moved));
        EXPECT_EQ(77u, moved);
        XRWMessage message("after close");
        EXPECT_NE(0, src->sendMessage(&message));

        XRW::XRWBufferedChannelEnd buffered(src);
        // Ten bytes only go into the buffer, so this succeeds although the peer has gone; the
        // failure comes out at the flush.
        EXPECT_EQ(0, buffered.write(bytes.data(), 10));
        EXPECT_EQ(-1, buffered.flush());
        EXPECT_EQ(-1, buffered.write(bytes.data(), bytes.size() * 3));
        // With the peer gone no bytes can come, and the buffered read has to return -1 instead of
        // asking again without end.
        EXPECT_EQ(-1, buffered.read(bytes.data(), 10));
    }
#if !defined(_WIN32)
    sigset_t pending;
    sigpending(&pending);
    // Looks for a SIGPIPE that was raised but is still held back, which would not have ended the
    // process.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);
#endif
}

// One pipe call moves at most INT_MAX bytes: a larger size is a short transfer, never a
// negative or truncated count (2^32 would become 0, that is, a false end of stream).
TEST(LocalChannelFaults, SizesAboveIntMaxMoveAtMostIntMaxAsAShortTransfer) {
    XRW_SKIP_ON_WINDOWS("a 32-bit process has no block of INT_MAX + 4096 bytes of address space "
                        "for the buffer; the sizes above INT_MAX are run through fake ends in "
                        "BufferedChannelEnd.HugeSizesGoStraightToTheEndWithoutWrappingTheFitTest");
#if !defined(_WIN32)
    // One page more than a single call may move, so a transfer that keeps to INT_MAX stays inside
    // the region even when the size passed is ULONG_MAX.
    const std::size_t regionSize = static_cast<std::size_t>(INT_MAX) + 4096;
    // Reserves address space without setting memory aside for it; a page takes up memory only when
    // it is written to.
    void* region = mmap(nullptr, regionSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(MAP_FAILED, region);
    // Each size goes wrong in its own way when cut to a 32-bit int: INT_MAX + 1 becomes negative,
    // 2^32 becomes 0, 2^32 + 100 becomes 100, and ULONG_MAX becomes -1.
    const unsigned long sizes[] = {static_cast<unsigned long>(INT_MAX) + 1, 1ul << 32,
                                   (1ul << 32) + 100, ULONG_MAX};
    for (unsigned long size : sizes) {
        SCOPED_TRACE(size);
        boost::intrusive_ptr<XRWChannelPrototype> channel = connectChannel();
        ASSERT_TRUE(channel);
        boost::intrusive_ptr<XRWChannelEndPrototype> src = channel->getSrc();
        boost::intrusive_ptr<XRWChannelEndPrototype> dst = channel->getDst();

        char hundred[100] = {1, 2, 3};
        unsigned long moved = 0;
        // Puts 100 bytes in place first, so that the read below returns with them instead of
        // waiting.
        ASSERT_EQ(0, dst->blockedWrite(hundred, sizeof hundred, &moved));
        moved = 0;
        EXPECT_EQ(0, src->blockedRead(region, size, &moved));
        // A read returns what is there, so 100 bytes for a huge request is a success and not an
        // error.
        EXPECT_EQ(sizeof hundred, moved);

        // Non-blocking, so that the kernel takes what fits instead of waiting for a reader.
        int descriptor = static_cast<int>(value(src->getWriteHandle()));
        ASSERT_EQ(0, fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK));
        moved = 0;
        EXPECT_EQ(0, src->blockedWrite(region, size, &moved));
        // The amount depends on what the system can hold, so only its bounds are checked: some
        // progress, and never more than INT_MAX.
        EXPECT_GT(moved, 0u);
        EXPECT_LE(moved, static_cast<unsigned long>(INT_MAX));
    }
    munmap(region, regionSize);
#endif
}

TEST(LocalChannelFaults, ThousandsOfConnectDropCyclesLeaveNoDescriptorOpen) {
    // Enough rounds for a leak of one descriptor per cycle to show as a difference of 5000, or to
    // exhaust a common limit on the way.
    const int cycles = 5000;
    int before = XRWTest::openFdCount();
    LogCapture log(4);
    for (int i = 0; i < cycles; ++i) {
        boost::intrusive_ptr<XRWChannelPrototype> channel = connectChannel();
        ASSERT_TRUE(channel);
        // The value changes from one round to the next and starts again after 256, so a byte left
        // over from the round before would not match.
        char byte = static_cast<char>(i);
        unsigned long moved = 0;
        ASSERT_EQ(0, channel->getSrc()->blockedWrite(&byte, 1, &moved));
        char got = 0;
        ASSERT_EQ(0, channel->getDst()->blockedRead(&got, 1, &moved));
        ASSERT_EQ(byte, got);
    }
    // Each channel went out of scope at the end of its round, so the count must be back where it
    // began.
    EXPECT_EQ(before, XRWTest::openFdCount());
    EXPECT_EQ(static_cast<std::size_t>(cycles), log.matching("Created pipes").size());
    // Two ends per channel make 10000 closing lines. More would mean an end closed twice, fewer an
    // end that was never destroyed.
    EXPECT_EQ(static_cast<std::size_t>(2 * cycles), log.matching("Closed handle").size());
}

} // namespace
