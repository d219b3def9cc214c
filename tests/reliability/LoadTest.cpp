// SPDX-License-Identifier: Apache-2.0
// Load: many hauls at once in one process, each moving its own byte stream through its own
// local channel on its own two threads, every byte checked; and many connect, transfer and
// drop cycles after which the descriptor count and the memory in use are where they were.
//
// Counts: 200 hauls of 2 MiB each and 10 000 cycles; in the ThreadSanitizer build
// (XRW_SANITIZE_THREAD) each haul moves 512 KiB. The environment may change them for
// slow runs or for figures: XRW_LOAD_HAULS, XRW_LOAD_HAUL_BYTES, XRW_LOAD_CYCLES. Without
// them, the hauls are as many as the descriptor limit lets hold their channels at once, and
// the cycles as many as fit in 20 s at the pace the warm-up measured (never fewer than 1000).
#include "tests/reliability/ReliabilitySupport.h"
#include "tests/support/InstanceCounter.h"
#include "tests/support/OpenFdCount.h"

#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/channel/XRWChannelPrototype.h"
#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerBaseLocalPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

using namespace XRWTest;
using boost::intrusive_ptr;
using boost::shared_ptr;
using XRW::XRWBufferedChannelEnd;
using XRW::XRWChannelEndPrototype;
using XRW::XRWChannelPrototype;

#if defined(XRW_SANITIZE_THREAD)
const unsigned long kDefaultHaulBytes = 512u << 10;
#else
const unsigned long kDefaultHaulBytes = 2u << 20;
#endif
const unsigned long kDefaultHauls = 200;
const unsigned long kDefaultCycles = 10000;

// How much the resident set and the heap in use may grow over the cycles: room for the
// allocator's own noise (its per-thread caches count as in use), while over 10 000 cycles a
// leak of 27 bytes a cycle exceeds the heap's allowance and one of 210 bytes the resident
// set's.
const std::size_t kResidentTolerance = 2u << 20;
const std::size_t kHeapTolerance = 256u << 10;

struct LoadEndpointTag {};

template <class Role>
class LoadEndpoint : public Role,
                     public XRW::XRWHaulSerializerBaseLocalPrototype,
                     public InstanceCounter<LoadEndpointTag> {
protected:
    ~LoadEndpoint() override = default;
};
using Source = LoadEndpoint<XRW::XRWHaulSerializerPrototype>;
using Sink = LoadEndpoint<XRW::XRWHaulDeserializerPrototype>;
using Endpoints = InstanceCounter<LoadEndpointTag>;

// Holds both threads of every haul until all hauls have their channel and their threads,
// so that all run at once; the last to arrive notes the process's descriptors and threads
// at that moment. A haul that cannot run breaks the gate open: the others go on at once
// instead of waiting for arrivals that will never come.
class StartingGate {
public:
    explicit StartingGate(unsigned long hauls)
        : m_expected(2 * hauls) {}

    void arrive() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (++m_arrived == m_expected) {
            peakDescriptors = openFdCount();
            peakThreads = threadCount();
            m_open.notify_all();
            return;
        }
        m_open.wait(lock, [this] { return m_arrived == m_expected || m_broken; });
    }

    void breakOpen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_broken = true;
        m_open.notify_all();
    }

    bool broken() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_broken;
    }

    int peakDescriptors = 0;
    int peakThreads = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_open;
    unsigned long m_expected;
    unsigned long m_arrived = 0;
    bool m_broken = false;
};

// Writes of mixed sizes (gathered ones, and ones larger than the buffer that pass on in
// place) and reads of mixed sizes; each haul starts at its own place in the lists.
const unsigned long kWriteSizes[] = {1, 64, 1000, 4096, 100000, 262144, 300000, 7, 262143};
const unsigned long kReadSizes[] = {100, 65536, 131072, 3, 100000, 5000};

// A haul whose process joins its two local connectors and streams `bytes` of its own
// pattern from the source end (its own writer thread) to the sink end (the calling thread),
// checking every byte.
class LoadHaul : public XRW::XRWHaulControl {
public:
    LoadHaul(unsigned long index, unsigned long bytes, StartingGate& gate)
        : m_index(index)
        , m_bytes(bytes)
        , m_gate(gate) {}

    int writeResult = 99;
    int readResult = 99;
    int readPastEndResult = 99;
    std::uint64_t received = 0;
    bool intact = true;
    std::string failure; // why the haul could not run, or empty

protected:
    XRW::XRWHaulControl* getThis() override { return this; }
    boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype> createSerializer() override {
        return boost::intrusive_ptr<XRW::XRWHaulSerializerPrototype>(new Source());
    }
    boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype> createDeserializer() override {
        return boost::intrusive_ptr<XRW::XRWHaulDeserializerPrototype>(new Sink());
    }

    int process() override {
        boost::intrusive_ptr<XRWChannelPrototype> channel;
        if (m_serializerConnector && m_deserializerConnector) {
            channel = m_serializerConnector->connect(m_deserializerConnector);
        }
        if (!channel) {
            failure = std::string("no channel: ") + XRW::getErrorMessage();
            m_gate.breakOpen();
            XRW::setErrorMessage("haul %lu has %s", m_index, failure.c_str());
            return -1;
        }
        boost::intrusive_ptr<XRWChannelEndPrototype> sinkEnd = channel->getDst();
        std::thread writer([this, end = channel->getSrc()] {
            m_gate.arrive();
            writeResult = produce(end);
        });
        channel.reset();
        m_gate.arrive();
        consume(sinkEnd);
        writer.join();
        if (writeResult != 0 || readResult != 0) {
            XRW::setErrorMessage("haul %lu: write %d, read %d", m_index, writeResult, readResult);
            return -1;
        }
        return received == m_bytes && intact && readPastEndResult == -1 ? 0 : 1;
    }

private:
    std::uint64_t seed() const { return m_index + 1; }

    int produce(boost::intrusive_ptr<XRWChannelEndPrototype> end) {
        XRWBufferedChannelEnd out(end);
        std::vector<char> block(*std::max_element(std::begin(kWriteSizes), std::end(kWriteSizes)));
        std::uint64_t position = 0;
        int result = 0;
        for (std::size_t turn = m_index; position < m_bytes && result == 0; ++turn) {
            unsigned long size = static_cast<unsigned long>(std::min<std::uint64_t>(
                kWriteSizes[turn % std::size(kWriteSizes)], m_bytes - position));
            fillPattern(block.data(), size, position, seed());
            result = out.write(block.data(), size);
            position += size;
        }
        if (result == 0) {
            result = out.flush();
        }
        // The end of the stream: the sink's read past it fails.
        end->closeHandle();
        return result;
    }

    void consume(boost::intrusive_ptr<XRWChannelEndPrototype> end) {
        XRWBufferedChannelEnd in(end);
        std::vector<char> block(*std::max_element(std::begin(kReadSizes), std::end(kReadSizes)));
        readResult = 0;
        for (std::size_t turn = m_index; received < m_bytes; ++turn) {
            unsigned long size = static_cast<unsigned long>(std::min<std::uint64_t>(
                kReadSizes[turn % std::size(kReadSizes)], m_bytes - received));
            readResult = in.read(block.data(), size);
            if (readResult != 0) {
                return;
            }
            intact = intact && matchesPattern(block.data(), size, received, seed());
            received += size;
        }
        readPastEndResult = in.read(block.data(), 1);
    }

    unsigned long m_index;
    unsigned long m_bytes;
    StartingGate& m_gate;
};

double mebibytes(std::size_t bytes) {
    return static_cast<double>(bytes) / (1 << 20);
}

// How many of `asked` hauls can hold their channels at once under the descriptor limit: each
// holds two descriptors at the peak, and a few are kept free for the process itself (the log,
// the figures read from /proc). Says so when it is fewer.
unsigned long haulsWithin(unsigned long asked, int open) {
    const unsigned long spare = 16;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= static_cast<rlim_t>(open) + spare + 2 * asked) {
        return asked;
    }
    const rlim_t room = limit.rlim_cur > static_cast<rlim_t>(open) + spare
                            ? (limit.rlim_cur - static_cast<rlim_t>(open) - spare) / 2
                            : 0;
    const unsigned long hauls = std::max<unsigned long>(1, static_cast<unsigned long>(room));
    std::cout << "[ load ] descriptor limit " << limit.rlim_cur << " with " << open
              << " open: running " << hauls << " hauls at once instead of " << asked << std::endl;
    return hauls;
}

TEST(Load, HaulsRunningAllAtOnceEachMoveTheirOwnStreamIntact) {
    const unsigned long asked = countFromEnvironment("XRW_LOAD_HAULS", kDefaultHauls);
    const unsigned long bytes = countFromEnvironment("XRW_LOAD_HAUL_BYTES", kDefaultHaulBytes);
    Watchdog watchdog("the concurrent hauls", std::chrono::seconds(100));
    // One haul first, so that what the process sets up once (allocator arenas, a
    // sanitizer's helpers) is not counted as the load's.
    {
        StartingGate single(1);
        boost::shared_ptr<LoadHaul> haul(new LoadHaul(asked, 4096, single));
        ASSERT_EQ(0, haul->start(boost::shared_ptr<XRW::XRWConnectionInfo>(),
                                 boost::shared_ptr<XRW::XRWHaulSerializerBaseParams>(),
                                 boost::shared_ptr<XRW::XRWConnectionInfo>(),
                                 boost::shared_ptr<XRW::XRWHaulSerializerBaseParams>()));
    }
    const int fdsBefore = openFdCount();
    const int threadsBefore = threadCount();
    const std::size_t residentBefore = residentBytes();
    const unsigned long hauls = haulsWithin(asked, fdsBefore);

    StartingGate gate(hauls);
    std::vector<boost::shared_ptr<LoadHaul>> controls;
    for (unsigned long i = 0; i < hauls; ++i) {
        controls.emplace_back(new LoadHaul(i, bytes, gate));
    }
    std::vector<int> results(hauls, 99);
    std::vector<std::thread> callers;
    for (unsigned long i = 0; i < hauls; ++i) {
        callers.emplace_back([&, i] {
            results[i] = controls[i]->start(boost::shared_ptr<XRW::XRWConnectionInfo>(
                                                new XRW::XRWConnectionInfo("local", "src")),
                                            boost::shared_ptr<XRW::XRWHaulSerializerBaseParams>(),
                                            boost::shared_ptr<XRW::XRWConnectionInfo>(
                                                new XRW::XRWConnectionInfo("local", "dst")),
                                            boost::shared_ptr<XRW::XRWHaulSerializerBaseParams>());
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }

    std::uint64_t checked = 0;
    unsigned long succeeded = 0;
    for (unsigned long i = 0; i < hauls; ++i) {
        SCOPED_TRACE("haul " + std::to_string(i));
        const LoadHaul& haul = *controls[i];
        EXPECT_EQ(0, results[i]) << haul.failure;
        EXPECT_EQ(0, haul.writeResult);
        EXPECT_EQ(0, haul.readResult);
        EXPECT_EQ(bytes, haul.received);
        EXPECT_TRUE(haul.intact);
        EXPECT_EQ(-1, haul.readPastEndResult);
        checked += haul.intact ? haul.received : 0;
        succeeded += results[i] == 0 ? 1 : 0;
    }
    controls.clear();
    const int fdsAfter = openFdCount();
    const int threadsAfter = settledThreadCount(threadsBefore);
    const std::size_t residentAfter = residentBytes();
    // The peak figures are taken only when every haul reached the start line.
    if (!gate.broken()) {
        EXPECT_EQ(hauls * 2, static_cast<unsigned long>(gate.peakDescriptors - fdsBefore));
        EXPECT_EQ(hauls * 2, static_cast<unsigned long>(gate.peakThreads - threadsBefore));
    }
    EXPECT_EQ(fdsBefore, fdsAfter);
    EXPECT_EQ(threadsBefore, threadsAfter);
    EXPECT_EQ(0, Endpoints::live());

    std::cout << "[ load ] " << hauls << " hauls at once, " << succeeded << " succeeded, "
              << checked << " bytes checked (" << bytes << " per haul)\n"
              << "[ load ] descriptors before " << fdsBefore << ", at the peak "
              << gate.peakDescriptors << ", after " << fdsAfter << "; threads before "
              << threadsBefore << ", at the peak " << gate.peakThreads << ", after " << threadsAfter
              << "\n"
              << "[ load ] resident set before " << mebibytes(residentBefore) << " MiB, after "
              << mebibytes(residentAfter) << " MiB" << std::endl;
    RecordProperty("hauls", static_cast<int>(hauls));
    RecordProperty("bytes_checked", std::to_string(checked));
    RecordProperty("fds_before", fdsBefore);
    RecordProperty("fds_peak", gate.peakDescriptors);
    RecordProperty("fds_after", fdsAfter);
    RecordProperty("rss_before", std::to_string(residentBefore));
    RecordProperty("rss_after", std::to_string(residentAfter));
}

// One cycle: two in-process endpoints, their connectors, a channel, `size` bytes through
// buffered ends from the source side and one byte back, then everything dropped. The
// bytes that arrived intact, or 0.
std::uint64_t connectTransferDrop(unsigned long cycle, unsigned long size) {
    boost::intrusive_ptr<Source> source(new Source());
    boost::intrusive_ptr<Sink> sink(new Sink());
    boost::shared_ptr<XRW::XRWHaulConnector> sourceConnector = source->createConnectorFromSelf();
    boost::shared_ptr<XRW::XRWHaulConnector> sinkConnector = sink->createConnectorFromSelf();
    boost::intrusive_ptr<XRWChannelPrototype> channel = sourceConnector->connect(sinkConnector);
    if (!channel) {
        return 0;
    }
    // Small enough for the socket pair to hold it all, so one thread can write and then read.
    std::vector<char> sent(size);
    std::vector<char> got(size);
    fillPattern(sent.data(), size, 0, cycle);
    XRWBufferedChannelEnd out(channel->getSrc());
    XRWBufferedChannelEnd in(channel->getDst());
    const unsigned long first = size / 3;
    if (out.write(sent.data(), first) != 0 || out.write(sent.data() + first, size - first) != 0 ||
        out.flush() != 0 || in.read(got.data(), size) != 0 || got != sent) {
        return 0;
    }
    char reply = static_cast<char>(cycle);
    char echoed = 0;
    XRWBufferedChannelEnd back(channel->getDst());
    XRWBufferedChannelEnd front(channel->getSrc());
    if (back.write(&reply, 1) != 0 || back.flush() != 0 || front.read(&echoed, 1) != 0 ||
        echoed != reply) {
        return 0;
    }
    return size + 1;
}

unsigned long cycleSize(unsigned long cycle) {
    return 1 + (cycle * 7919u) % 32768u;
}

// How many cycles to run: XRW_LOAD_CYCLES when set; else kDefaultCycles, or as many as fit in
// kCycleBudget (times timeScale()) at the pace the warm-up measured, but no fewer than
// kMinimumCycles, so that a slow machine or a sanitizer's build ends well inside the
// watchdog. Says so when it is fewer.
const std::chrono::seconds kCycleBudget(20);
const unsigned long kMinimumCycles = 1000;

unsigned long cyclesWithin(std::chrono::steady_clock::duration warmUp, unsigned long warmUpCycles) {
    const unsigned long asked = countFromEnvironment("XRW_LOAD_CYCLES", 0);
    if (asked != 0) {
        return asked;
    }
    const double perCycle = std::chrono::duration<double>(warmUp).count() / warmUpCycles;
    const double budget = std::chrono::duration<double>(kCycleBudget).count() * timeScale();
    if (perCycle * kDefaultCycles <= budget) {
        return kDefaultCycles;
    }
    const unsigned long cycles =
        std::max(kMinimumCycles, static_cast<unsigned long>(budget / perCycle));
    std::cout << "[ load ] " << perCycle * 1e6 << " us a cycle in the warm-up: running " << cycles
              << " cycles instead of " << kDefaultCycles << " to stay within "
              << kCycleBudget.count() * timeScale() << " s" << std::endl;
    return cycles;
}

TEST(Load, ConnectTransferDropCyclesLeaveDescriptorsAndMemoryFlat) {
    Watchdog watchdog("the connect/transfer/drop cycles", std::chrono::seconds(100));
    // Warm-up cycles, so that the allocator's pools and anything made once are in place
    // before the first figures are taken; they also measure the pace.
    const unsigned long warmUpCycles = 200;
    const auto warmUpStart = std::chrono::steady_clock::now();
    for (unsigned long i = 0; i < warmUpCycles; ++i) {
        ASSERT_EQ(cycleSize(i) + 1, connectTransferDrop(i, cycleSize(i)));
    }
    const unsigned long cycles =
        cyclesWithin(std::chrono::steady_clock::now() - warmUpStart, warmUpCycles);
    const int fdsBefore = openFdCount();
    const std::size_t residentBefore = residentBytes();
    const std::size_t heapBefore = heapBytesInUse();
    std::uint64_t checked = 0;
    unsigned long failed = 0;
    for (unsigned long i = 0; i < cycles; ++i) {
        const std::uint64_t moved = connectTransferDrop(i, cycleSize(i));
        checked += moved;
        failed += moved == 0 ? 1 : 0;
    }
    const int fdsAfter = openFdCount();
    const std::size_t residentAfter = residentBytes();
    const std::size_t heapAfter = heapBytesInUse();

    EXPECT_EQ(0u, failed);
    EXPECT_EQ(fdsBefore, fdsAfter);
    EXPECT_EQ(0, Endpoints::live());
#if !defined(XRW_SANITIZED)
    // Under the sanitizers freed memory is held back on purpose (ASan's quarantine) and the
    // leak checker does this job; here the figures must stay where they were.
    EXPECT_LE(residentAfter, residentBefore + kResidentTolerance);
    EXPECT_LE(heapAfter, heapBefore + kHeapTolerance);
#else
    (void)kResidentTolerance;
    (void)kHeapTolerance;
#endif
    std::cout << "[ load ] " << cycles << " connect/transfer/drop cycles, " << failed << " failed, "
              << checked << " bytes checked\n"
              << "[ load ] descriptors before " << fdsBefore << ", after " << fdsAfter << "\n"
              << "[ load ] resident set before " << residentBefore << " bytes ("
              << mebibytes(residentBefore) << " MiB), after " << residentAfter << " bytes ("
              << mebibytes(residentAfter) << " MiB); heap in use before " << heapBefore
              << " bytes, after " << heapAfter << " bytes" << std::endl;
    RecordProperty("cycles", static_cast<int>(cycles));
    RecordProperty("bytes_checked", std::to_string(checked));
    RecordProperty("fds_before", fdsBefore);
    RecordProperty("fds_after", fdsAfter);
    RecordProperty("rss_before", std::to_string(residentBefore));
    RecordProperty("rss_after", std::to_string(residentAfter));
    RecordProperty("heap_before", std::to_string(heapBefore));
    RecordProperty("heap_after", std::to_string(heapAfter));
}

} // namespace
