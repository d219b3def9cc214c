// SPDX-License-Identifier: Apache-2.0
// Test helper: xrw-haul run on a thread of its own, so that a test can watch and signal the
// process while it runs.
#pragma once

#include "tests/support/HaulProcess.h"
#include "tests/tools/xrw-haul/RunnerCommand.h"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace XRWTest {

// Runs xrw-haul with `arguments` on a thread; the process id is there once started. A process
// still running when the object goes is killed with SIGKILL, and waited for.
class BackgroundRunner {
public:
    BackgroundRunner(std::vector<std::string> arguments, ProcessOptions options) {
        options.onStart = [this](pid_t pid) { m_pid = pid; };
        m_thread = std::thread(
            [this, arguments, options] { m_result = runProcess(haul(arguments), options); });
    }
    ~BackgroundRunner() {
        if (m_thread.joinable()) {
            signal(SIGKILL);
            m_thread.join();
        }
    }
    BackgroundRunner(const BackgroundRunner&) = delete;
    BackgroundRunner& operator=(const BackgroundRunner&) = delete;

    // The process id, once started (waiting 10 s at most for it); 0 when it is not.
    pid_t pid() {
        for (int wait = 0; wait < 1000 && m_pid.load() == 0; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_pid.load();
    }
    // The process id as it is now: 0 until the process started.
    pid_t startedPid() const { return m_pid.load(); }
    // Sends `number` to the process if it started (never to a process group).
    void signal(int number) {
        if (m_pid.load() != 0) {
            ::kill(m_pid.load(), number);
        }
    }
    // Waits for the process to end; its outcome.
    const ProcessResult& finish() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_result;
    }

private:
    std::atomic<pid_t> m_pid{0};
    std::thread m_thread;
    ProcessResult m_result;
};

} // namespace XRWTest
