// SPDX-License-Identifier: Apache-2.0
// Runs test code on a thread of its own on which chosen system calls fail with a chosen
// errno value (a seccomp filter), to show which calls a path makes and how failures of
// them are handled.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace XRWTest {

// Starts a thread, installs on it a filter under which every call in `calls` (SYS_...
// numbers) fails with `error` without running, runs `work` there and joins it. The filter
// holds for that thread and every thread it starts, never for the caller's. Returns "" when
// the filter was in place (work ran), else why it could not be installed (work did not run).
std::string withSystemCallsFailing(const std::vector<long>& calls, int error,
                                   const std::function<void()>& work);

// The same for one call, failing only when its argument number `argument` (0 to 5) has the
// value `value` in its low 32 bits (a descriptor, say); other calls of it run.
std::string withSystemCallFailingFor(long call, unsigned argument, unsigned value, int error,
                                     const std::function<void()>& work);

} // namespace XRWTest
