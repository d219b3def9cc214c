// SPDX-License-Identifier: Apache-2.0
// Test helpers for the reliability suite: a watchdog that ends a hung test, a lowered
// descriptor limit, thread and memory figures of the process.
#pragma once

#include "tests/support/OpenFdCount.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace XRWTest {

// The factor by which watchdog limits are stretched: XRW_TEST_TIME_SCALE from the
// environment (a positive integer, for slow runs such as under valgrind), else 1.
int timeScale();

// A count from the environment variable `name` when it holds a positive integer, else
// `fallback`; lets a slow run (valgrind) scale a load down.
unsigned long countFromEnvironment(const char* name, unsigned long fallback);

// Ends the process when the scope it guards has not ended within `limit` (times
// timeScale()): writes "watchdog: WHAT did not end within N s" to standard error and
// aborts, so that a hang fails the test instead of blocking it. The thread it starts only
// waits; it makes no descriptor, so it is safe while the descriptor limit is lowered.
class Watchdog {
public:
    Watchdog(std::string what, std::chrono::seconds limit);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

// Lowers the soft RLIMIT_NOFILE so that exactly `free` descriptor numbers below it are
// unused (descriptors already open above it stay usable), and restores the saved limit on
// destruction. ok() says whether the limit was set.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int free);
    ~DescriptorLimit();
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    bool ok() const { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};

// The calling thread's kernel id.
pid_t currentThreadId();

// Waits (up to 5 s) until thread `tid` of this process sleeps in the kernel, for example
// blocked in a read or write; false when it did not within that time.
bool waitUntilSleeping(pid_t tid);

// The process's resident set size in bytes (from /proc/self/statm), or 0 when unknown.
std::size_t residentBytes();

// A reproducible byte stream for each `seed`: fills `data` with its `size` bytes that start
// at stream position `position`, so writer and reader compute the same bytes without
// keeping the stream. Different seeds give different streams.
void fillPattern(char* data, std::size_t size, std::uint64_t position, std::uint64_t seed);
// Whether `data` holds exactly those bytes.
bool matchesPattern(const char* data, std::size_t size, std::uint64_t position, std::uint64_t seed);

// The heap bytes the C library's allocator has handed out and not yet had back
// (mallinfo2), or 0 where that is not known (another allocator, as under sanitizers).
std::size_t heapBytesInUse();

} // namespace XRWTest
