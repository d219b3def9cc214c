// SPDX-License-Identifier: Apache-2.0
// Test helper: makes a chosen upcoming allocation of the calling thread throw bad_alloc.
#pragma once

namespace XRWTest {

// The binary that links FailingAllocator.cpp replaces the global operator new. After
// failAllocation(n) the n-th allocation made by this thread (1: the next one) throws
// std::bad_alloc; later ones succeed again. failAllocation(0) disarms.
void failAllocation(long n);
// Whether the armed failure has happened since the last failAllocation.
bool allocationFailed();

} // namespace XRWTest
