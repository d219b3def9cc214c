// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWSignalWatcher.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <unistd.h>

namespace XRW {

namespace {

std::atomic<XRWSignalWatcher::Cleanup> cleanupFunction{nullptr};
std::atomic<int> cancelSignalNumber{0};
// The armed cancel; the signal thread calls it with the lock held, so that disarmCancel()
// returns only once no call runs.
std::mutex cancelMutex;
std::function<void(int)> armedCancel;
bool cancelRequested = false;
sigset_t waitedSignals;

bool isCancelSignal(int number) {
    return number == SIGINT || number == SIGTERM || number == SIGHUP || number == SIGQUIT;
}

std::vector<int> asynchronousSignals() {
    std::vector<int> numbers = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                                SIGXFSZ,   SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM,
                                SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        numbers.push_back(number);
    }
    return numbers;
}

// Signals the kernel sends to the thread whose own call caused them: they must end the
// process from that thread, through a handler.
std::vector<int> synchronousSignals() {
    std::vector<int> numbers = {SIGPIPE, SIGXFSZ};
#if !defined(XRW_SANITIZED)
    // The sanitizers report these themselves.
    numbers.insert(numbers.end(), {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT});
#endif
    return numbers;
}

bool ignoredByParent(int number) {
    struct sigaction previous;
    return ::sigaction(number, nullptr, &previous) != 0 ||
           (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN);
}

// Ends the process with `number`'s default action; the signal must be blocked or being
// handled in the calling thread. Async-signal-safe.
[[noreturn]] void endBySignal(int number) {
    XRWSignalWatcher::cleanupNow();
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(number, &defaultAction, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::raise(number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Not reached for a signal whose default action ends the process.
    ::_exit(128 + number);
}

extern "C" void onFault(int number) {
    endBySignal(number);
}

} // namespace

std::vector<int> XRWSignalWatcher::terminatingSignals() {
    std::vector<int> numbers = asynchronousSignals();
    for (int number : synchronousSignals()) {
        numbers.push_back(number);
    }
    return numbers;
}

bool XRWSignalWatcher::install(Cleanup cleanup) {
    cleanupFunction.store(cleanup);
    sigemptyset(&waitedSignals);
    for (int number : asynchronousSignals()) {
        if (!ignoredByParent(number)) {
            sigaddset(&waitedSignals, number);
        }
    }
    if (::pthread_sigmask(SIG_BLOCK, &waitedSignals, nullptr) != 0) {
        return false;
    }
    for (int number : synchronousSignals()) {
        if (ignoredByParent(number)) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = onFault;
        sigfillset(&action.sa_mask);
        // No SA_RESTART: the handler never returns, and a thread blocked in a system call
        // takes the signal at once.
        ::sigaction(number, &action, nullptr);
    }
    try {
        m_thread = std::thread([this] { takeSignals(); });
    } catch (const std::system_error&) {
        return false;
    }
    // The thread takes signals until the process ends.
    m_thread.detach();
    return true;
}

void XRWSignalWatcher::takeSignals() {
    for (;;) {
        siginfo_t info;
        const int number = ::sigwaitinfo(&waitedSignals, &info);
        if (number < 0) {
            continue; // EINTR
        }
        if (isCancelSignal(number)) {
            std::lock_guard<std::mutex> lock(cancelMutex);
            if (armedCancel && !cancelRequested) {
                cancelRequested = true;
                cancelSignalNumber.store(number);
                armedCancel(number);
                continue;
            }
        }
        endBySignal(number);
    }
}

XRWSignalWatcher::~XRWSignalWatcher() {
    disarmCancel();
}

void XRWSignalWatcher::armCancel(std::function<void(int)> cancel) {
    std::lock_guard<std::mutex> lock(cancelMutex);
    armedCancel = std::move(cancel);
}

void XRWSignalWatcher::disarmCancel() {
    std::lock_guard<std::mutex> lock(cancelMutex);
    armedCancel = nullptr;
}

void XRWSignalWatcher::cleanupNow() noexcept {
    const Cleanup cleanup = cleanupFunction.load();
    if (cleanup != nullptr) {
        cleanup();
    }
}

int XRWSignalWatcher::cancelSignal() noexcept {
    return cancelSignalNumber.load();
}

} // namespace XRW
