// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWHaulWatchdog.h"

namespace XRW {

// Runs a thread that sleeps until the earlier of two time limits and calls the callback if one
// passes before destruction begins. The deadline is fixed before the thread starts; the cancel
// limit and the flags are shared under the mutex. Each change is followed by a notify, so the
// thread wakes and works out its wait again.
XRWHaulWatchdog::XRWHaulWatchdog(int timeoutSeconds, std::chrono::milliseconds grace,
                                 std::function<void(const char*)> stuck)
    : m_grace(grace)
    , m_stuck(std::move(stuck)) {
    if (timeoutSeconds > 0) {
        m_hasDeadline = true;
        m_deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds) + grace;
    }
    m_thread = std::thread([this] { watch(); });
}

XRWHaulWatchdog::~XRWHaulWatchdog() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void XRWHaulWatchdog::cancelled() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A repeated call keeps the first limit, so it cannot postpone the callback.
        if (m_cancelled) {
            return;
        }
        m_cancelled = true;
        m_cancelLimit = std::chrono::steady_clock::now() + m_grace;
    }
    m_changed.notify_all();
}

void XRWHaulWatchdog::watch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_done) {
        const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
        if (m_cancelled && now >= m_cancelLimit) {
            // Unlocked first, so cancelled() does not block on the mutex while the callback runs.
            lock.unlock();
            m_stuck("cancel");
            return;
        }
        if (m_hasDeadline && now >= m_deadline) {
            lock.unlock();
            m_stuck("deadline");
            return;
        }
        if (m_cancelled || m_hasDeadline) {
            // With the deadline limit at 12 s and grace 2 s, a cancel at 3 s wakes at 5 s, one at
            // 11 s still at 12 s.
            std::chrono::steady_clock::time_point next = m_cancelled ? m_cancelLimit : m_deadline;
            if (m_cancelled && m_hasDeadline && m_deadline < next) {
                next = m_deadline;
            }
            m_changed.wait_until(lock, next);
        } else {
            m_changed.wait(lock);
        }
    }
}

} // namespace XRW
