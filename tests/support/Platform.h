// SPDX-License-Identifier: Apache-2.0
// Test helpers for what the operating systems the suite runs on do differently.
#pragma once

#include <gtest/gtest.h>

// Skips the current test on Windows, with the reason it cannot apply there; does nothing
// elsewhere. Use at the top of a test body: XRW_SKIP_ON_WINDOWS("no RLIMIT_NOFILE");
#if defined(_WIN32)
#define XRW_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << "not applicable on Windows: " << reason
#else
#define XRW_SKIP_ON_WINDOWS(reason) static_cast<void>(0)
#endif

namespace XRWTest {

#if defined(_WIN32)
// The number of handles the process holds now (the open values of its own handle table).
int openHandleCount();
#endif

} // namespace XRWTest
