// SPDX-License-Identifier: Apache-2.0
#include "tests/support/Platform.h"

#if defined(_WIN32)

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <windows.h>

namespace XRWTest {

namespace {

// Handle values are multiples of 4 from 4 up, and the system gives out the lowest free
// ones first, so the handles of a process sit below a run of this many free values.
constexpr ULONG_PTR handleStep = 4;
constexpr int freeRunAfterLastHandle = 1024;

// The C++ and threads libraries make a few process-wide handles the first time a mutex is
// contended, a condition variable waits, two threads meet in the initialisation of one
// function-local static, and a thread that used a thread_local object with a destructor
// ends, and GoogleTest the first time a thread uses SCOPED_TRACE; they keep them for the
// life of the process (or thread). Doing all of it once before the first count keeps them
// out of the difference between two counts.
thread_local std::string t_perThread;

int slowStatic() {
    static const int value = (std::this_thread::sleep_for(std::chrono::milliseconds(50)), 1);
    return value;
}

void primeProcessWideHandles() {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool done = false;
    std::unique_lock<std::mutex> lock(mutex);
    std::thread other([&] {
        std::unique_lock<std::mutex> otherLock(mutex);
        started = true;
        changed.notify_all();
        changed.wait_for(otherLock, std::chrono::seconds(10), [&] { return done; });
    });
    changed.wait(lock, [&] { return started; });
    done = true;
    changed.notify_all();
    lock.unlock();
    other.join();

    std::thread first(slowStatic);
    std::thread second(slowStatic);
    first.join();
    second.join();

    std::thread user([] { t_perThread = "primed"; });
    user.join();

    // GoogleTest keeps a handle to each thread that has per-thread values of its own (the
    // trace stack of SCOPED_TRACE, for one); the counting thread gets its entry now.
    SCOPED_TRACE("priming the handle count");
}

} // namespace

int openHandleCount() {
    static const bool primed = (primeProcessWideHandles(), true);
    static_cast<void>(primed);
    // Asking each value keeps to this process's own handle table; the system-wide handle
    // list would be quicker, but Wine's server can crash building it while other
    // processes start and end.
    int count = 0;
    int freeRun = 0;
    for (ULONG_PTR value = handleStep; freeRun < freeRunAfterLastHandle; value += handleStep) {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            freeRun = 0;
        } else {
            ++freeRun;
        }
    }
    return count;
}

} // namespace XRWTest

#endif
