// SPDX-License-Identifier: Apache-2.0
// The runner's signal handling: temporaries removed on every signal that ends the process,
// and SIGINT, SIGTERM, SIGHUP and SIGQUIT turned into a cancel of the running haul.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace XRW {

// install() sets one handler on every signal whose default action ends the process (the
// asynchronous ones, SIGRTMIN..SIGRTMAX, and, unless the build carries a sanitizer that
// reports them itself, the synchronous faults SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP,
// SIGSYS and SIGABRT). A signal that the parent left ignored (nohup's SIGHUP, a SIGPIPE
// ignored by the caller) stays ignored. The handler runs `cleanup` (which must use only
// async-signal-safe calls: it removes the temporaries), restores the default action and
// raises the signal again, so that the process ends with that signal's status.
//
// While a cancel is armed (armCancel), the first SIGINT, SIGTERM, SIGHUP or SIGQUIT does
// not end the process: the handler only writes the signal number to a pipe, and a watcher
// thread reads it and calls the armed function, off the signal handler, where it may take
// locks. A second one of these signals ends the process as above, so a haul that does not
// stop can still be interrupted.
//
// One object per process, made and armed on the main thread; the handlers stay installed
// after it is gone (they then end the process on every signal).
class XRWSignalWatcher {
public:
    using Cleanup = void (*)() noexcept;

    XRWSignalWatcher() = default;
    ~XRWSignalWatcher();
    XRWSignalWatcher(const XRWSignalWatcher&) = delete;
    XRWSignalWatcher& operator=(const XRWSignalWatcher&) = delete;

    // Returns false when the pipe cannot be made (no descriptors left).
    bool install(Cleanup cleanup);

    // Starts the watcher thread that calls `cancel(signal)` for the first cancelling signal.
    void armCancel(std::function<void(int)> cancel);
    // Stops the watcher (joined when this returns); later signals end the process.
    void disarmCancel();

    // Runs the cleanup given to install() (async-signal-safe; for a program that must end
    // at once from another thread as well).
    static void cleanupNow() noexcept;
    // The signal that asked for the cancel, or 0.
    static int cancelSignal() noexcept;
    // The signals install() handles, in the order it installs them.
    static std::vector<int> terminatingSignals();

private:
    std::thread m_watcher;
    std::function<void(int)> m_cancel;
};

} // namespace XRW
