// SPDX-License-Identifier: Apache-2.0
#include "tests/support/ReplacedOperatorNew.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Countdown and failure flag are per thread, so arming a failure in one thread leaves the
// allocations of others alone, while the largest size is one atomic that every thread raises.
thread_local long t_countdown = 0;
thread_local bool t_failed = false;
std::atomic<std::size_t> g_largest{0};

} // namespace

namespace XRWTest {

void failAllocation(long n) {
    t_countdown = n;
    t_failed = false;
}

bool allocationFailed() {
    return t_failed;
}

void resetLargestAllocation() {
    g_largest.store(0);
}

std::size_t largestAllocation() {
    return g_largest.load();
}

} // namespace XRWTest

void* operator new(std::size_t size) {
    // After failAllocation(2) the first call lowers the countdown to 1 and goes on, the second
    // reaches 0 and throws; from 0 it is no longer lowered.
    if (t_countdown > 0 && --t_countdown == 0) {
        t_failed = true;
        throw std::bad_alloc();
    }
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once the stored maximum is at least size.
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
    // malloc(0) may return null, which would look like exhausted memory.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
