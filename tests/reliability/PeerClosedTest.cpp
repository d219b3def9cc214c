// SPDX-License-Identifier: Apache-2.0
// A local channel whose peer closes in the middle of a stream, in each direction and from
// each side: the side left behind fails with -1 instead of hanging or raising SIGPIPE,
// every byte that arrived is intact, and no descriptor is left open.
#include "tests/reliability/ReliabilitySupport.h"
#include "tests/support/OpenFdCount.h"

#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/channel/XRWChannelPrototype.h"
#include "xrw/channel/XRWHaulConnectorLocal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

using namespace XRWTest;
using boost::intrusive_ptr;
using XRW::XRWBufferedChannelEnd;
using XRW::XRWChannelEndPrototype;
using XRW::XRWChannelPrototype;

// The bytes that cross before the close, and the whole stream the writer would send: far
// more than a socket pair holds, so a writer whose reader stops is blocked in its write.
const std::uint64_t kHalf = 4u << 20;
const std::uint64_t kTotal = 4 * kHalf;
// Reads of a size that divides kHalf, so that the reader has finished every read when the
// bytes stop.
const unsigned long kReadSize = 65536;
// Small writes that are gathered, and writes larger than the buffer that pass straight on.
const unsigned long kWriteSizes[] = {1, 1000, 65536, 300000, 262144, 7, 1 << 20};

// SIGPIPE at its default action (which would end the process) and unblocked, for the life
// of the object; a pending SIGPIPE is seen by raisedBrokenPipe().
class DefaultBrokenPipeAction {
public:
    DefaultBrokenPipeAction() {
        struct sigaction deflt {};
        deflt.sa_handler = SIG_DFL;
        sigemptyset(&deflt.sa_mask);
        sigaction(SIGPIPE, &deflt, &m_previous);
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_UNBLOCK, &pipeOnly, &m_savedMask);
    }
    ~DefaultBrokenPipeAction() {
        pthread_sigmask(SIG_SETMASK, &m_savedMask, nullptr);
        sigaction(SIGPIPE, &m_previous, nullptr);
    }
    static bool raisedBrokenPipe() {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }

private:
    struct sigaction m_previous {};
    sigset_t m_savedMask;
};

boost::intrusive_ptr<XRWChannelPrototype> connectChannel() {
    XRW::XRWHaulConnectorLocal connector{
        boost::intrusive_ptr<XRW::XRWHaulSerializerBasePrototype>()};
    return connector.connect(boost::shared_ptr<XRW::XRWHaulConnector>());
}

enum class Closer { Reader, Writer };

struct PeerCase {
    const char* name;
    bool sinkWrites; // the sink-side end writes and the source-side end reads
    Closer closer;   // the side that closes its end after kHalf bytes
};

const PeerCase kPeerCases[] = {
    {"source writes, the reading sink closes", false, Closer::Reader},
    {"source writes and closes, the sink is left reading", false, Closer::Writer},
    {"sink writes, the reading source closes", true, Closer::Reader},
    {"sink writes and closes, the source is left reading", true, Closer::Writer},
};

struct WriterOutcome {
    int result = 99;
    std::uint64_t accepted = 0; // bytes taken by write calls that returned 0
};

struct ReaderOutcome {
    int result = 99;
    std::uint64_t received = 0; // bytes of the reads that returned 0
    bool intact = true;
};

TEST(PeerClosedMidTransfer, TheSideLeftBehindFailsWithoutHangingOrLosingABitOfWhatArrived) {
    DefaultBrokenPipeAction brokenPipe;
    for (const PeerCase& c : kPeerCases) {
        SCOPED_TRACE(c.name);
        const int fdsBefore = openFdCount();
        Watchdog watchdog(c.name, std::chrono::seconds(60));
        boost::intrusive_ptr<XRWChannelPrototype> channel = connectChannel();
        ASSERT_TRUE(channel);
        boost::intrusive_ptr<XRWChannelEndPrototype> writerEnd =
            c.sinkWrites ? channel->getDst() : channel->getSrc();
        boost::intrusive_ptr<XRWChannelEndPrototype> readerEnd =
            c.sinkWrites ? channel->getSrc() : channel->getDst();
        // Only the two sides hold the ends now, so closing one closes its socket.
        channel.reset();
        const std::uint64_t seed = c.sinkWrites ? 2 : 1;

        std::atomic<pid_t> writerTid{0};
        std::atomic<pid_t> readerTid{0};
        std::atomic<std::uint64_t> receivedSoFar{0};
        WriterOutcome written;
        ReaderOutcome read;

        std::thread writer([&] {
            writerTid = currentThreadId();
            XRWBufferedChannelEnd out(writerEnd);
            std::vector<char> block(1 << 20);
            const std::uint64_t limit = c.closer == Closer::Writer ? kHalf : kTotal;
            std::uint64_t position = 0;
            written.result = 0;
            for (std::size_t turn = 0; position < limit; ++turn) {
                unsigned long size = static_cast<unsigned long>(std::min<std::uint64_t>(
                    kWriteSizes[turn % std::size(kWriteSizes)], limit - position));
                fillPattern(block.data(), size, position, seed);
                written.result = out.write(block.data(), size);
                if (written.result != 0) {
                    break;
                }
                position += size;
            }
            written.accepted = position;
            if (written.result == 0) {
                written.result = out.flush();
            }
            if (c.closer == Closer::Writer) {
                // Close while the reader waits for more in its read.
                while (receivedSoFar.load() < kHalf) {
                    std::this_thread::yield();
                }
                waitUntilSleeping(readerTid.load());
                writerEnd->closeHandle();
            }
        });
        std::thread reader([&] {
            readerTid = currentThreadId();
            XRWBufferedChannelEnd in(readerEnd);
            std::vector<char> block(kReadSize);
            const std::uint64_t goal = c.closer == Closer::Reader ? kHalf : kTotal;
            read.result = 0;
            while (read.received < goal) {
                read.result = in.read(block.data(), kReadSize);
                if (read.result != 0) {
                    break;
                }
                read.intact =
                    read.intact && matchesPattern(block.data(), kReadSize, read.received, seed);
                read.received += kReadSize;
                receivedSoFar = read.received;
            }
            if (c.closer == Closer::Reader) {
                // Close while the writer is blocked: nobody reads, so the socket is full.
                while (writerTid.load() == 0) {
                    std::this_thread::yield();
                }
                waitUntilSleeping(writerTid.load());
                readerEnd->closeHandle();
            }
        });
        writer.join();
        reader.join();

        EXPECT_TRUE(read.intact);
        if (c.closer == Closer::Reader) {
            EXPECT_EQ(0, read.result);
            EXPECT_EQ(kHalf, read.received);
            EXPECT_EQ(-1, written.result);
            EXPECT_LT(written.accepted, kTotal);
        } else {
            EXPECT_EQ(0, written.result);
            EXPECT_EQ(kHalf, written.accepted);
            EXPECT_EQ(-1, read.result);
            EXPECT_EQ(kHalf, read.received);
        }
        EXPECT_FALSE(DefaultBrokenPipeAction::raisedBrokenPipe());
        writerEnd.reset();
        readerEnd.reset();
        EXPECT_EQ(fdsBefore, openFdCount());
    }
}

} // namespace
