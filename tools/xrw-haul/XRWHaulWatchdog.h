// SPDX-License-Identifier: Apache-2.0
// Ends the runner when a haul does not stop after its deadline or a cancel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace XRW {

// The streaming haul wakes every transfer it owns when it is cancelled or its deadline
// passes, but an endpoint may be blocked where nothing can wake it (open() of a FIFO that
// no writer opens). The watchdog waits on its own thread: when the haul is still running
// `grace` after the deadline (`timeoutSeconds`, none when 0) or after cancelled() was
// called, it calls `stuck` with "deadline" or "cancel"; `stuck` does not return (it removes
// the temporaries and ends the process). The destructor, called once the haul returned,
// stops the thread and joins it. cancelled() may be called from any thread.
class XRWHaulWatchdog {
public:
    XRWHaulWatchdog(int timeoutSeconds, std::chrono::milliseconds grace,
                    std::function<void(const char* what)> stuck);
    ~XRWHaulWatchdog();
    XRWHaulWatchdog(const XRWHaulWatchdog&) = delete;
    XRWHaulWatchdog& operator=(const XRWHaulWatchdog&) = delete;

    void cancelled();

private:
    void watch();

    const std::chrono::milliseconds m_grace;
    const std::function<void(const char*)> m_stuck;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_hasDeadline = false;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_cancelled = false;
    std::chrono::steady_clock::time_point m_cancelLimit;
    std::thread m_thread;
};

} // namespace XRW
