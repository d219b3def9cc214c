// SPDX-License-Identifier: Apache-2.0
// Test helper: counts live instances of a class, to catch leaks and double destruction.
#pragma once

#include <atomic>

namespace XRWTest {

// Derive (or hold a member) as InstanceCounter<Tag>; live() is the number alive now,
// destroyed() the number destroyed since the last reset().
template <class Tag> class InstanceCounter {
public:
    InstanceCounter() { s_live.fetch_add(1); }
    InstanceCounter(const InstanceCounter&) { s_live.fetch_add(1); }
    InstanceCounter& operator=(const InstanceCounter&) = default;
    ~InstanceCounter() {
        s_live.fetch_sub(1);
        s_destroyed.fetch_add(1);
    }

    static int live() { return s_live.load(); }
    static int destroyed() { return s_destroyed.load(); }
    static void reset() { s_destroyed.store(0); }

private:
    static inline std::atomic<int> s_live{0};
    static inline std::atomic<int> s_destroyed{0};
};

} // namespace XRWTest
