// SPDX-License-Identifier: Apache-2.0
// Test helper: the size of the largest allocation made through operator new since the last
// reset, to show that a code path allocates no large buffer.
#pragma once

#include <cstddef>

namespace XRWTest {

// Linking AllocationWatch.cpp replaces the global operator new and delete of the test
// binary (and of the libraries it loads) with malloc and free plus this record.
void resetLargestAllocation();
std::size_t largestAllocation();

} // namespace XRWTest
