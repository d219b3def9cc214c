// SPDX-License-Identifier: Apache-2.0
// Throughput of the in-process data path: two buffered ends over a local channel against a
// raw socket-pair loop (large writes) and stdio with a 262144-byte buffer (64-byte writes),
// and the cost of the buffered end's gathering after each flush. Prints, after the runs,
// one line per comparison with the ratio of the two rates.
#include "tests/support/NullChannelEnd.h"

#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/channel/XRWChannelPrototype.h"
#include "xrw/channel/XRWHaulConnectorLocal.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using boost::intrusive_ptr;
using XRW::XRWBufferedChannelEnd;
using XRW::XRWChannelEndPrototype;
using XRW::XRWChannelPrototype;

// Bytes moved per benchmark iteration; an iteration ends when the reader has them all.
constexpr std::size_t kPerIteration = 16u << 20;
// Upper bound of one read. At this size a reader needs 64 reads for the 16 MiB of an iteration.
constexpr std::size_t kReadBlock = 262144;

// Both connectors get empty handles, since the benchmark uses the channel without a serializer or
// a haul. The connector is a local that ends with this call, while the returned handle keeps the
// channel for the caller.
boost::intrusive_ptr<XRWChannelPrototype> localChannel() {
    XRW::XRWHaulConnectorLocal connector{
        boost::intrusive_ptr<XRW::XRWHaulSerializerBasePrototype>()};
    return connector.connect(boost::shared_ptr<XRW::XRWHaulConnector>());
}

// Reads `total` bytes on its own thread with `readSome(buffer, size)` (returns the count,
// <= 0 on failure) and publishes how many have arrived.
class Reader {
public:
    // The thread starts in the constructor body, when both atomics are already initialised. It
    // captures `this`, so the object must stay where it was built until the join. `readSome` is
    // copied into the thread, and whatever it refers to must outlive the reader.
    template <class ReadSome> Reader(std::size_t total, ReadSome readSome) {
        m_thread = std::thread([this, total, readSome]() mutable {
            std::vector<char> buffer(kReadBlock);
            std::size_t done = 0;
            while (done < total) {
                // The last request is cut to what is still due. A read that waits for its full
                // size would otherwise wait for bytes nobody sends.
                long got = readSome(buffer.data(), std::min(kReadBlock, total - done));
                if (got <= 0) {
                    break;
                }
                done += static_cast<std::size_t>(got);
                // The running total is published after each block, not just at the end, because
                // the writer waits for a new mark in every iteration. The release store pairs with
                // the acquire load in waitFor().
                m_received.store(done, std::memory_order_release);
            }
            // Set on the full count and on a failed read alike, so that waitFor() does not spin on
            // a count that can no longer be reached.
            m_finished.store(true, std::memory_order_release);
        });
    }
    // Blocks until the thread has read `total` bytes or a read has failed. The benchmarks
    // therefore declare the reader after the ends and buffers it uses, or close its descriptor
    // after its scope.
    ~Reader() { m_thread.join(); }
    // Waits until `count` bytes have arrived (or the reader gave up).
    void waitFor(std::size_t count) const {
        while (m_received.load(std::memory_order_acquire) < count &&
               !m_finished.load(std::memory_order_acquire)) {
            // Polling with a yield avoids a lock or a wake-up in the measured path, at the price
            // of a busy writer thread.
            std::this_thread::yield();
        }
    }

private:
    std::atomic<std::size_t> m_received{0};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

// The whole run's bytes, known before the loop starts: 10 iterations give 167772160. With that
// number the reader stops by itself after the last iteration, and no end-of-stream signal is
// needed for the join.
std::size_t totalFor(const benchmark::State& state) {
    return static_cast<std::size_t>(state.max_iterations) * kPerIteration;
}

// The block size has to divide kPerIteration, or the writes would overshoot the bytes counted in
// `sent`. The registered sizes do: 1 MiB takes 16 writes and 64 bytes takes 262144.
void BM_BufferedLocalChannel(benchmark::State& state) {
    const std::size_t block = static_cast<std::size_t>(state.range(0));
    boost::intrusive_ptr<XRWChannelPrototype> channel = localChannel();
    XRWBufferedChannelEnd out(channel->getSrc());
    XRWBufferedChannelEnd in(channel->getDst());
    std::vector<char> data(block, 'd');
    Reader reader(totalFor(state), [&in](char* buffer, std::size_t size) -> long {
        // A zero result counts as the full `size` delivered, so a status is turned into the byte
        // count Reader expects.
        return in.read(buffer, size) == 0 ? static_cast<long>(size) : -1;
    });
    std::size_t sent = 0;
    for (auto _ : state) {
        for (std::size_t done = 0; done < kPerIteration; done += block) {
            if (out.write(data.data(), block) != 0) {
                state.SkipWithError("write failed");
                break;
            }
        }
        // Bytes still gathered in the buffered end must leave before the wait below, otherwise the
        // reader could never reach the mark.
        if (out.flush() != 0) {
            state.SkipWithError("flush failed");
        }
        sent += kPerIteration;
        // The wait is inside the timed loop, so the rate covers delivery and not just queueing.
        // `sent` accumulates over the iterations because the reader's count is never reset.
        reader.waitFor(sent);
    }
    // This yields the "bytes_per_second" counter from which RatioReporter takes its rates.
    state.SetBytesProcessed(static_cast<std::int64_t>(sent));
}

void BM_RawSocketPair(benchmark::State& state) {
    const std::size_t block = static_cast<std::size_t>(state.range(0));
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    std::vector<char> data(block, 'd');
    {
        // The inner scope joins the reader before the descriptors are closed below. recv() may
        // return fewer bytes than asked for, and Reader adds up whatever arrives.
        Reader reader(totalFor(state), [fd = pair[1]](char* buffer, std::size_t size) -> long {
            return static_cast<long>(recv(fd, buffer, size, 0));
        });
        std::size_t sent = 0;
        for (auto _ : state) {
            for (std::size_t done = 0; done < kPerIteration; done += block) {
                for (std::size_t put = 0; put < block;) {
                    // A stream socket may accept part of a block, so the rest is sent from offset
                    // `put`. MSG_NOSIGNAL makes a closed peer an error return here instead of a
                    // SIGPIPE that ends the process.
                    ssize_t n = send(pair[0], data.data() + put, block - put, MSG_NOSIGNAL);
                    if (n <= 0) {
                        state.SkipWithError("send failed");
                        break;
                    }
                    put += static_cast<std::size_t>(n);
                }
            }
            sent += kPerIteration;
            reader.waitFor(sent);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(sent));
    }
    close(pair[0]);
    close(pair[1]);
}

void BM_Stdio(benchmark::State& state) {
    const std::size_t block = static_cast<std::size_t>(state.range(0));
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    // The stream takes over pair[0], so the fclose() at the end closes it and just pair[1] is
    // closed by hand.
    FILE* out = fdopen(pair[0], "w");
    // Buffering has to be chosen before the first write to the stream.
    setvbuf(out, nullptr, _IOFBF, 262144);
    std::vector<char> data(block, 'd');
    {
        Reader reader(totalFor(state), [fd = pair[1]](char* buffer, std::size_t size) -> long {
            return static_cast<long>(recv(fd, buffer, size, 0));
        });
        std::size_t sent = 0;
        for (auto _ : state) {
            for (std::size_t done = 0; done < kPerIteration; done += block) {
                if (std::fwrite(data.data(), 1, block, out) != block) {
                    state.SkipWithError("fwrite failed");
                    break;
                }
            }
            // Pushes out the tail that stdio still holds, as the reader is about to be awaited for
            // all of it.
            std::fflush(out);
            sent += kPerIteration;
            reader.waitFor(sent);
        }
        state.SetBytesProcessed(static_cast<std::int64_t>(sent));
    }
    std::fclose(out);
    close(pair[1]);
}

// An end that takes every byte at once, so that only the gathering is measured.
class DiscardEnd : public XRWTest::NullChannelEnd {
public:
    // Reporting the full size with a zero result means the caller has nothing left to retry.
    // DoNotOptimize makes the pointer count as used, although the bytes go nowhere.
    int blockedWrite(void* data, unsigned long size, unsigned long* transferred) override {
        benchmark::DoNotOptimize(data);
        *transferred = size;
        return 0;
    }
};

// Gathering limit of the vector baselines: 4096 blocks of 64 bytes fill it exactly.
constexpr std::size_t kLimit = 262144;

// The buffered end as built: storage released on flush, one block reserved on regrowth.
void BM_GatherBufferedEnd(benchmark::State& state) {
    const std::size_t block = static_cast<std::size_t>(state.range(0));
    XRWBufferedChannelEnd out{boost::intrusive_ptr<XRWChannelEndPrototype>(new DiscardEnd())};
    std::vector<char> data(block, 'd');
    for (auto _ : state) {
        for (std::size_t done = 0; done < kPerIteration; done += block) {
            out.write(data.data(), block);
        }
        out.flush();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}

// Baselines of the same gathering loop: storage released on flush and regrown by
// doubling ("naive"), or kept across flushes ("kept", which a flushed end must not do).
template <bool keep> void BM_GatherVector(benchmark::State& state) {
    const std::size_t block = static_cast<std::size_t>(state.range(0));
    boost::intrusive_ptr<XRWChannelEndPrototype> end(new DiscardEnd());
    std::vector<char> buffer;
    std::vector<char> data(block, 'd');
    auto flush = [&] {
        unsigned long moved = 0;
        // Goes through the same virtual end as the buffered variant, so both pay the same price
        // for the call.
        end->blockedWrite(buffer.data(), buffer.size(), &moved);
        if (keep) {
            buffer.clear();
        } else {
            // clear() would keep the capacity. Swapping with an empty temporary frees it, so the
            // next insertions have to grow the vector from nothing.
            std::vector<char>().swap(buffer);
        }
    };
    for (auto _ : state) {
        for (std::size_t done = 0; done < kPerIteration; done += block) {
            // An exactly full buffer stays until the next block. With 64-byte blocks the 4097th
            // write triggers the first flush, and an iteration makes 63 flushes here plus the
            // final one below.
            if (buffer.size() + block > kLimit) {
                flush();
            }
            buffer.insert(buffer.end(), data.data(), data.data() + block);
        }
        flush();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}

// Wall time is used because half of the work happens on the reader's thread, which the main
// thread's CPU time leaves out. It also appends "/real_time" to the names, which main() must spell
// out in its lookups.
BENCHMARK(BM_BufferedLocalChannel)
    ->Arg(1 << 20)
    ->Arg(256 << 10)
    ->Arg(4 << 10)
    ->Arg(64)
    ->UseRealTime();
BENCHMARK(BM_RawSocketPair)->Arg(1 << 20)->Arg(256 << 10)->Arg(4 << 10)->Arg(64)->UseRealTime();
BENCHMARK(BM_Stdio)->Arg(4 << 10)->Arg(64)->UseRealTime();
BENCHMARK(BM_GatherBufferedEnd)->Arg(64);
// Name() replaces the template spelling, and the argument is still appended:
// "BM_GatherNaiveRegrowth/64". These runs stay on one thread and keep the default CPU time, hence
// no "/real_time" suffix.
BENCHMARK_TEMPLATE(BM_GatherVector, false)->Name("BM_GatherNaiveRegrowth")->Arg(64);
BENCHMARK_TEMPLATE(BM_GatherVector, true)->Name("BM_GatherKeptStorage")->Arg(64);

// Console output plus the rate of every benchmark (the median when repeated), for the
// comparison lines.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                continue;
            }
            auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end()) {
                continue;
            }
            // The run name carries no aggregate suffix, so single repetitions and their median
            // share one key.
            std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") {
                continue;
            }
            // A stored median is not overwritten by a single repetition, while a median replaces
            // whatever is there. Without repetitions the latest run counts.
            if (run.run_type == Run::RT_Iteration && m_rates.count(name) != 0 &&
                m_fromMedian[name]) {
                continue;
            }
            m_rates[name] = rate->second.value;
            m_fromMedian[name] = run.run_type == Run::RT_Aggregate;
        }
    }

    // Prints nothing when either rate is absent, as after a filter or a failed run, or when the
    // baseline is not positive and cannot be divided by. Above 1 means `ours` is faster: 3000
    // against 2000 MiB/s gives 1.500.
    void printRatio(const char* what, const std::string& ours, const std::string& baseline) const {
        auto a = m_rates.find(ours);
        auto b = m_rates.find(baseline);
        if (a == m_rates.end() || b == m_rates.end() || b->second <= 0) {
            return;
        }
        std::printf("%-58s %8.1f MiB/s vs %8.1f MiB/s  ratio %.3f\n", what, a->second / 1048576.0,
                    b->second / 1048576.0, a->second / b->second);
    }

private:
    std::map<std::string, double> m_rates;
    std::map<std::string, bool> m_fromMedian;
};

} // namespace

int main(int argc, char** argv) {
    // Removes the library's own flags from argv, so the check that follows sees just the
    // leftovers.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    // The names must match the registered ones exactly, with sizes in plain bytes (1 << 20 becomes
    // 1048576). A mismatch drops the line without a message.
    reporter.printRatio("buffered local channel / raw socket pair, 1 MiB writes",
                        "BM_BufferedLocalChannel/1048576/real_time",
                        "BM_RawSocketPair/1048576/real_time");
    reporter.printRatio("buffered local channel / raw socket pair, 256 KiB writes",
                        "BM_BufferedLocalChannel/262144/real_time",
                        "BM_RawSocketPair/262144/real_time");
    reporter.printRatio("buffered local channel / raw socket pair, 4 KiB writes",
                        "BM_BufferedLocalChannel/4096/real_time",
                        "BM_RawSocketPair/4096/real_time");
    reporter.printRatio("buffered local channel / stdio (262144 buffer), 4 KiB writes",
                        "BM_BufferedLocalChannel/4096/real_time", "BM_Stdio/4096/real_time");
    reporter.printRatio("buffered local channel / stdio (262144 buffer), 64 B writes",
                        "BM_BufferedLocalChannel/64/real_time", "BM_Stdio/64/real_time");
    reporter.printRatio("gathering 64 B writes: buffered end / naive regrowth",
                        "BM_GatherBufferedEnd/64", "BM_GatherNaiveRegrowth/64");
    reporter.printRatio("gathering 64 B writes: buffered end / storage kept",
                        "BM_GatherBufferedEnd/64", "BM_GatherKeptStorage/64");
    benchmark::Shutdown();
    return 0;
}
