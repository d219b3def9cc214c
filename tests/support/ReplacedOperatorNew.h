// SPDX-License-Identifier: Apache-2.0
// Test helper: a replaced global operator new that can fail a chosen allocation and records
// the largest one.
#pragma once

#include <cstddef>

namespace XRWTest {

// A test binary that links the xrw_test_operator_new library has the global operator new and
// delete replaced (for itself and the libraries it loads) by malloc and free plus the
// following.

// After failAllocation(n) the n-th allocation made by this thread (1: the next one) throws
// std::bad_alloc; later ones succeed again. failAllocation(0) disarms.
void failAllocation(long n);
// Whether the armed failure has happened since the last failAllocation.
bool allocationFailed();

// The size of the largest allocation made by any thread since the last reset, to show that a
// code path allocates no large buffer.
void resetLargestAllocation();
std::size_t largestAllocation();

} // namespace XRWTest
