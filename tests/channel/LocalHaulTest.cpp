// SPDX-License-Identifier: Apache-2.0
// A whole haul between two in-process endpoints: start() runs a concrete control whose
// process joins the two local connectors and streams 64 MiB from the source end to the
// sink end through buffered ends, on two threads.
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/channel/XRWChannelPrototype.h"
#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerBaseLocalPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include "tests/support/InstanceCounter.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OpenFdCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using boost::intrusive_ptr;
using boost::shared_ptr;
using XRW::XRWBufferedChannelEnd;
using XRW::XRWChannelEndPrototype;
using XRW::XRWChannelPrototype;

// Counts finish() calls of both endpoint types together, so a run with one source and one sink
// must leave 2 here. It outlives a run, so each test sets it back to 0 before start().
std::atomic<int> g_finished{0};

// An endpoint whose direction comes from Role and whose local behaviour comes from the shared
// base. The instance counter is keyed by Role, so Source and Sink have separate live() counts.
template <class Role>
class Endpoint : public Role,
                 public XRW::XRWHaulSerializerBaseLocalPrototype,
                 public XRWTest::InstanceCounter<Role> {
public:
    int finish() override {
        g_finished.fetch_add(1);
        // The call must be qualified: a plain finish() would call this override again without end.
        return XRW::XRWHaulSerializerBaseLocalPrototype::finish();
    }
};
using Source = Endpoint<XRW::XRWHaulSerializerPrototype>;
using Sink = Endpoint<XRW::XRWHaulDeserializerPrototype>;

// The byte at stream position `i`; both sides compute it, so nothing is kept in memory.
inline char patternAt(std::uint64_t i) {
    // The product wraps modulo 2^64, which is well defined for unsigned values, and the top byte
    // becomes the pattern: position 0 gives 0x00, 1 gives 0x9E, 2 gives 0x3C. Because it depends
    // on the absolute position, lost or shifted data shows up as mismatches.
    std::uint64_t x = i * 0x9E3779B97F4A7C15ull;
    return static_cast<char>(x >> 56);
}

// Writes of mixed sizes, small ones gathered, large ones passed through.
const unsigned long kWriteSizes[] = {1, 64, 1000, 4096, 100000, 262144, 300000, 1 << 20, 7, 262143};
// Six sizes against ten on the write side, so reads and writes need not share boundaries. No entry
// in either table may exceed 1 << 20, the size of the blocks that produce() and consume() index
// without a check.
const unsigned long kReadSizes[] = {100, 65536, 262144, 3, 1 << 20, 5000};

// The inherited start() drives the run and reaches process() through the overridden hooks. The
// public fields carry the outcome to the test: the writer thread's result, and the counts kept by
// the reader thread.
class LocalHaul : public XRW::XRWHaulControl {
public:
    enum class SinkMode { ReadAll, CloseHalfway };

    LocalHaul(unsigned long total, SinkMode mode)
        : m_total(total)
        , m_mode(mode) {}

    // Written by the reader thread alone and read by process() only after the join, so a plain
    // integer is enough.
    unsigned long received = 0;
    unsigned long mismatches = 0;
    // 99 stands for "not set": a run that never starts its writer cannot pass a check for 0 or -1.
    // In CloseHalfway mode readPastEndResult keeps its 99.
    int writeResult = 99;
    int readPastEndResult = 99;

protected:
    XRW::XRWHaulControl* getThis() override { return this; }
    boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> createSerializer() override {
        return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>(new Source());
    }
    boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> createDeserializer() override {
        return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>(new Sink());
    }

    // Returns -1 without a connector or channel, the writer's own code if writing failed, 1 if
    // bytes are absent or changed, and 0 otherwise.
    int process() override {
        if (!m_serializerConnector || !m_deserializerConnector) {
            XRW::setErrorMessage("No connector");
            return -1;
        }
        boost::intrusive_ptr<XRWChannelPrototype> channel =
            m_serializerConnector->connect(m_deserializerConnector);
        if (!channel) {
            XRW::setErrorMessage("No channel");
            return -1;
        }
        // The capture is initialised on the calling thread, so getSrc() has returned before the
        // writer starts. The raw this stays valid because process() joins both threads before it
        // returns.
        std::thread writer([this, end = channel->getSrc()] { writeResult = produce(end); });
        std::thread reader([this, end = channel->getDst()] { consume(end); });
        // Both joins must come before any result is read, and before any return: destroying a
        // joinable std::thread terminates the program.
        writer.join();
        reader.join();
        // Checked ahead of the byte count. When the sink stops halfway both conditions hold, and
        // the writer's -1 has to win over the 1 below.
        if (writeResult != 0) {
            XRW::setErrorMessage("The source could not write its stream");
            return writeResult;
        }
        return received == m_total && mismatches == 0 ? 0 : 1;
    }

private:
    int produce(boost::intrusive_ptr<XRWChannelEndPrototype> end) {
        XRWBufferedChannelEnd out(end);
        std::vector<char> block(1 << 20);
        std::uint64_t position = 0;
        for (std::size_t turn = 0; position < m_total; ++turn) {
            // The last write is cut to what remains. For 64 MiB, 33 rounds of the table (1978031
            // bytes each) leave 1833841; nine more writes take 1715888, and the tenth shrinks from
            // 262143 to 117953.
            unsigned long size = std::min<std::uint64_t>(kWriteSizes[turn % std::size(kWriteSizes)],
                                                         m_total - position);
            for (unsigned long i = 0; i < size; ++i) {
                block[i] = patternAt(position + i);
            }
            int result = out.write(block.data(), size);
            if (result != 0) {
                return result;
            }
            position += size;
        }
        // Small writes may still sit in the buffer, so the flush has to precede the close or the
        // stream would lose its tail. The result is held back so that the end is closed even when
        // the flush fails.
        int result = out.flush();
        // The end of the stream: the sink's next read sees it.
        end->closeHandle();
        return result;
    }

    // Leaves early on a failed read, with received still at the last complete block; process()
    // then sees the shortfall.
    void consume(boost::intrusive_ptr<XRWChannelEndPrototype> end) {
        XRWBufferedChannelEnd in(end);
        std::vector<char> block(1 << 20);
        unsigned long goal = m_mode == SinkMode::ReadAll ? m_total : m_total / 2;
        for (std::size_t turn = 0; received < goal; ++turn) {
            // Capped at the goal, so received lands on it exactly and no read in this loop asks
            // for bytes past it.
            unsigned long size =
                std::min<unsigned long>(kReadSizes[turn % std::size(kReadSizes)], goal - received);
            if (in.read(block.data(), size) != 0) {
                return;
            }
            for (unsigned long i = 0; i < size; ++i) {
                // Adds 1 for each differing byte. received is the stream position of block[0]
                // here, so it may advance only after the loop.
                mismatches += block[i] != patternAt(received + i);
            }
            received += size;
        }
        if (m_mode == SinkMode::ReadAll) {
            readPastEndResult = in.read(block.data(), 1);
        } else {
            // The writer still has half its stream to send; this close is what makes its write
            // fail.
            end->closeHandle();
        }
    }

    unsigned long m_total;
    SinkMode m_mode;
};

TEST(LocalHaul, StartMovesSixtyFourMebibytesIntactBetweenTwoInProcessEndpoints) {
    const unsigned long total = 64ul << 20;
    // Taken before the control exists, so a descriptor left open by the run shows as a difference
    // at the end.
    int fdsBefore = XRWTest::openFdCount();
    g_finished = 0;
    boost::shared_ptr<LocalHaul> haul(new LocalHaul(total, LocalHaul::SinkMode::ReadAll));
    EXPECT_EQ(
        0,
        haul->start(
            boost::shared_ptr<XRW::XRWConnectionInfo>(new XRW::XRWConnectionInfo("local", "src")),
            boost::shared_ptr<XRW::XRWHaulSerializerBaseParams>(),
            boost::shared_ptr<XRW::XRWConnectionInfo>(new XRW::XRWConnectionInfo("local", "dst")),
            boost::shared_ptr<XRW::XRWHaulSerializerBaseParams>()));
    EXPECT_EQ(0, haul->writeResult);
    EXPECT_EQ(total, haul->received);
    EXPECT_EQ(0u, haul->mismatches);
    // A read past the end of the stream fails instead of waiting forever.
    EXPECT_EQ(-1, haul->readPastEndResult);
    EXPECT_EQ(2, g_finished.load());
    // The control is still alive at this point, so a zero count means start() itself let go of the
    // endpoints, not the control's destructor.
    EXPECT_EQ(0, Source::live());
    EXPECT_EQ(0, Sink::live());
    EXPECT_EQ(fdsBefore, XRWTest::openFdCount());
}

// The sink stops halfway and closes its end: the source's buffered write fails with -1
// (no SIGPIPE, no hang), process reports it, and the run still finalises and releases
// everything.
TEST(LocalHaul, ASinkThatClosesHalfwayFailsTheSourcesWriteAndTheRunReportsIt) {
    const unsigned long total = 16ul << 20;
    int fdsBefore = XRWTest::openFdCount();
    g_finished = 0;
    boost::shared_ptr<LocalHaul> haul(new LocalHaul(total, LocalHaul::SinkMode::CloseHalfway));
    // Must be in place before start(), which logs the line checked below.
    XRWTest::LogCapture log(2);
    // The connection infos can stay null because process() works from the connectors alone.
    EXPECT_EQ(-1, haul->start(boost::shared_ptr<XRW::XRWConnectionInfo>(),
                              boost::shared_ptr<XRW::XRWHaulSerializerBaseParams>(),
                              boost::shared_ptr<XRW::XRWConnectionInfo>(),
                              boost::shared_ptr<XRW::XRWHaulSerializerBaseParams>()));
    EXPECT_EQ(-1, haul->writeResult);
    EXPECT_EQ(1u, log.matching("[XRWHaulControl::start] Process finished with code -1. "
                               "The source could not write its stream")
                      .size());
    // 8388608 of 16777216 bytes: the sink got its half intact before it closed.
    EXPECT_EQ(total / 2, haul->received);
    EXPECT_EQ(0u, haul->mismatches);
    EXPECT_EQ(2, g_finished.load());
    EXPECT_EQ(0, Source::live());
    EXPECT_EQ(0, Sink::live());
    EXPECT_EQ(fdsBefore, XRWTest::openFdCount());
}

} // namespace
