// SPDX-License-Identifier: Apache-2.0
#include "tests/channel/FailingAllocator.h"

#include <cstdlib>
#include <new>

namespace {

// Makes a chosen allocation of one thread fail by counting down in a replaced global operator new;
// the state is per thread, so other threads allocate undisturbed.
thread_local long t_countdown = 0;
thread_local bool t_failed = false;

} // namespace

namespace XRWTest {

void failAllocation(long n) {
    t_countdown = n;
    t_failed = false;
}

bool allocationFailed() {
    return t_failed;
}

} // namespace XRWTest

void* operator new(std::size_t size) {
    // With n = 2 the first call leaves 1 and succeeds, the second reaches 0 and throws. At 0 the
    // first test stops the counting, so later calls succeed.
    if (t_countdown > 0 && --t_countdown == 0) {
        t_failed = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, but operator new must return a usable pointer.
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
