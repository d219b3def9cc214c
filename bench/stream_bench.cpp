// SPDX-License-Identifier: Apache-2.0
// The streaming haul against the same work done by hand: one whole haul of 64 MiB (channel,
// data thread, join) against two threads over a raw socket pair with the same block size,
// and the time from cancel() to the end of a haul whose source is blocked writing against
// shutdown(2) waking a thread blocked in send on a raw socket pair.
#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/stream/XRWStreamDeserializerLocal.h"
#include "xrw/stream/XRWStreamHaulControl.h"
#include "xrw/stream/XRWStreamSerializerLocal.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace XRW;
using Clock = std::chrono::steady_clock;

// 1 MiB, used by the haul and by the raw loops alike, so that block size does not account for a
// difference between them.
constexpr std::size_t kBlock = 1u << 20;
// 64 blocks of kBlock.
constexpr std::uint64_t kHaulBytes = 64u << 20;

class BenchSource : public XRWStreamSerializerLocal {
public:
    explicit BenchSource(std::uint64_t bytes)
        : m_bytes(bytes) {}
    int send(XRWBufferedChannelEnd& out, XRWStreamContext&) override {
        std::vector<char> block(kBlock, 'x');
        // Counts in whole blocks, so a size that is not a multiple of kBlock is rounded up; 64 MiB
        // takes 64 writes. Given ~0ull, the count never reaches the limit in practice, and a
        // failed write is what ends the loop.
        for (std::uint64_t sent = 0; sent < m_bytes; sent += kBlock) {
            if (out.write(block.data(), block.size()) != 0) {
                return -1;
            }
        }
        return 0;
    }

private:
    ~BenchSource() override = default;
    std::uint64_t m_bytes;
};

class BenchSink : public XRWStreamDeserializerLocal {
public:
    // Reads to the end, or (blocked) reads nothing and waits for the run to be cancelled.
    explicit BenchSink(bool stall)
        : m_stall(stall) {}
    int receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override {
        if (m_stall) {
            // Nothing is read, so the channel fills and the source blocks in write. The flag is
            // polled, so the cancel latency can include what is left of one 50 microsecond sleep.
            while (!context.isCancelled()) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            return -1;
        }
        std::vector<char> block(kBlock);
        for (;;) {
            // Reset before each read, because a successful read that leaves it at 0 is taken as
            // the end of the stream.
            unsigned long got = 0;
            if (in.blockedRead(block.data(), block.size(), &got) != 0) {
                return -1;
            }
            if (got == 0) {
                return 0;
            }
        }
    }

private:
    ~BenchSink() override = default;
    bool m_stall;
};

// Runs one haul from a BenchSource to a BenchSink. The byte count goes to the source and the stall
// flag to the sink.
class BenchControl : public XRWStreamHaulControl {
public:
    BenchControl(std::uint64_t bytes, bool stall)
        : m_bytes(bytes)
        , m_stall(stall) {}
    int run() {
        boost::shared_ptr<XRWConnectionInfo> info(new XRWConnectionInfo());
        boost::shared_ptr<XRWHaulSerializerBaseParams> params(new XRWHaulSerializerBaseParams());
        // Both sides share one default info and one parameter object, since neither endpoint
        // defined here looks at them.
        return start(info, params, info, params);
    }

protected:
    boost::intrusive_ptr<XRWHaulSerializerPrototype> createSerializer() override {
        return boost::intrusive_ptr<XRWHaulSerializerPrototype>(new BenchSource(m_bytes));
    }
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> createDeserializer() override {
        return boost::intrusive_ptr<XRWHaulDeserializerPrototype>(new BenchSink(m_stall));
    }

private:
    std::uint64_t m_bytes;
    bool m_stall;
};

void BM_StreamHaul64MiB(benchmark::State& state) {
    for (auto _ : state) {
        // A new control for each iteration, so building and destroying it is timed along with the
        // haul.
        BenchControl control(kHaulBytes, false);
        if (control.run() != 0) {
            state.SkipWithError("the haul failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHaulBytes));
}
BENCHMARK(BM_StreamHaul64MiB)->Unit(benchmark::kMillisecond);

void BM_RawTwoThreads64MiB(benchmark::State& state) {
    for (auto _ : state) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            state.SkipWithError("socketpair failed");
            break;
        }
        // Set before the writer thread starts, so that its first send already runs with the
        // requested buffer size.
        int size = 512 * 1024;
        ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        std::thread writer([fd = pair[0]]() {
            std::vector<char> block(kBlock, 'x');
            // Adds what send reports instead of kBlock, since a send on a stream socket may take
            // part of a block. The next send starts at the front of the block again, as the
            // contents do not matter.
            for (std::uint64_t sent = 0; sent < kHaulBytes;) {
                ssize_t put = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
                if (put <= 0) {
                    break;
                }
                sent += static_cast<std::uint64_t>(put);
            }
            ::shutdown(fd, SHUT_WR);
        });
        std::vector<char> block(kBlock);
        // Ends when recv returns 0, which happens once the writer has shut down its side and the
        // queued data is drained. Without that shutdown this loop would block, because pair[0]
        // stays open until after the join.
        while (::recv(pair[1], block.data(), block.size(), 0) > 0) {
        }
        writer.join();
        ::close(pair[0]);
        ::close(pair[1]);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHaulBytes));
}
BENCHMARK(BM_RawTwoThreads64MiB)->Unit(benchmark::kMillisecond);

// From cancel() to start() returning, with the source blocked writing into a full channel.
void BM_StreamCancelLatency(benchmark::State& state) {
    for (auto _ : state) {
        // A practically endless source and a sink that never reads: the haul can end only by being
        // cancelled.
        BenchControl control(~0ull, true);
        std::atomic<Clock::time_point::rep> cancelledAt{0};
        // Started before run(), which keeps this thread busy until the haul is over.
        std::thread canceller([&]() {
            // Time for the source to fill the channel and block. It passes before the timestamp is
            // taken, so it is not part of the latency.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Stored before cancel() is called, so the cost of the call itself counts.
            cancelledAt = Clock::now().time_since_epoch().count();
            control.cancel();
        });
        control.run();
        // Taken before the join, so waiting for the canceller thread is not measured. The join
        // then makes sure that thread is done before control is destroyed.
        const auto ended = Clock::now();
        canceller.join();
        state.SetIterationTime(
            std::chrono::duration<double>(ended - Clock::time_point(Clock::duration(cancelledAt)))
                .count());
    }
}
// The count is fixed because the reported times are tiny next to the 20 ms wait in each iteration.
// Left to itself, the library would add iterations until the manual times summed to its minimum;
// 50 of them take about a second.
BENCHMARK(BM_StreamCancelLatency)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

// From shutdown(2) to the join of a thread blocked in send on a full raw socket pair.
void BM_RawShutdownLatency(benchmark::State& state) {
    for (auto _ : state) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            state.SkipWithError("socketpair failed");
            break;
        }
        std::thread writer([fd = pair[0]]() {
            std::vector<char> block(kBlock, 'x');
            // No one reads from the pair, so send blocks once the buffers are full. The shutdown
            // wakes it, and MSG_NOSIGNAL turns the broken pipe into an error return that ends the
            // loop instead of a SIGPIPE.
            while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto start = Clock::now();
        ::shutdown(pair[0], SHUT_RDWR);
        ::shutdown(pair[1], SHUT_RDWR);
        // The join lies inside the measured time, so the result covers the thread's wake-up and
        // exit. The descriptors are closed afterwards, when the thread no longer uses them.
        writer.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        ::close(pair[0]);
        ::close(pair[1]);
    }
}
BENCHMARK(BM_RawShutdownLatency)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
