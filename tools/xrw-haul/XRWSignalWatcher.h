// SPDX-License-Identifier: Apache-2.0
// The runner's signal handling: temporaries removed on every signal that ends the process,
// and SIGINT, SIGTERM, SIGHUP and SIGQUIT turned into a cancel of the running haul.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace XRW {

// install() blocks every asynchronous signal whose default action ends the process (SIGINT,
// SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
// SIGPWR, SIGSTKFLT, SIGRTMIN..SIGRTMAX) in the calling thread, so that every thread made
// later has them blocked too, and starts one thread that takes them with sigwaitinfo: no
// code runs in a signal handler for them. For each signal it takes, that thread runs
// `cleanup` (which removes the temporaries), restores the default action, unblocks the
// signal in its own thread and raises it again, so that the process ends with that
// signal's status.
//
// SIGPIPE and SIGXFSZ come to the thread whose write caused them, and so do the faults
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS and SIGABRT (these only when the build
// carries no sanitizer, which reports them itself): a handler runs `cleanup` there
// (async-signal-safe calls only) and raises the signal again with its default action.
//
// A signal that the parent left ignored (nohup's SIGHUP, a SIGPIPE ignored by the caller)
// stays ignored: a write to a closed pipe then fails with EPIPE, one beyond RLIMIT_FSIZE
// with EFBIG, and the haul reports it.
//
// While a cancel is armed (armCancel), the first SIGINT, SIGTERM, SIGHUP or SIGQUIT does
// not end the process: the signal thread calls the armed function, where it may take locks.
// A second one of these signals ends the process as above, so a haul that does not stop
// can still be interrupted.
//
// One object per process, installed first thing on the main thread (before any other thread
// exists). A program that starts another program must unblock the signals in the child.
class XRWSignalWatcher {
public:
    using Cleanup = void (*)() noexcept;

    XRWSignalWatcher() = default;
    ~XRWSignalWatcher();
    XRWSignalWatcher(const XRWSignalWatcher&) = delete;
    XRWSignalWatcher& operator=(const XRWSignalWatcher&) = delete;

    // Returns false when the signal thread cannot be started.
    bool install(Cleanup cleanup);

    // Until disarmCancel(), the first cancelling signal calls `cancel(signal)` on the signal
    // thread.
    void armCancel(std::function<void(int)> cancel);
    // After it returns the armed function is not running and will not be called; later
    // signals end the process.
    void disarmCancel();

    // Runs the cleanup given to install() (async-signal-safe; for a program that must end
    // at once from another thread as well).
    static void cleanupNow() noexcept;
    // The signal that asked for the cancel, or 0.
    static int cancelSignal() noexcept;
    // The signals install() handles, in the order it installs them.
    static std::vector<int> terminatingSignals();

private:
    void takeSignals();

    std::thread m_thread;
};

} // namespace XRW
