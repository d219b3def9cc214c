// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWSignalWatcher.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace XRW {

namespace {

// Shared between the handler and the rest of the program: lock-free atomics and plain
// descriptors only.
std::atomic<XRWSignalWatcher::Cleanup> cleanupFunction{nullptr};
std::atomic<bool> cancelArmed{false};
std::atomic<bool> cancelRequested{false};
std::atomic<int> cancelSignalNumber{0};
int wakeRead = -1;
int wakeWrite = -1;

bool isCancelSignal(int number) {
    return number == SIGINT || number == SIGTERM || number == SIGHUP || number == SIGQUIT;
}

[[noreturn]] void endBySignal(int number) {
    const XRWSignalWatcher::Cleanup cleanup = cleanupFunction.load();
    if (cleanup != nullptr) {
        cleanup();
    }
    struct sigaction defaultAction = {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    ::sigaction(number, &defaultAction, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::raise(number);
    // The signal is blocked while its handler runs: unblocking delivers it now.
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Not reached for a signal whose default action ends the process.
    ::_exit(128 + number);
}

extern "C" void onSignal(int number) {
    const int savedErrno = errno;
    if (isCancelSignal(number) && cancelArmed.load() && !cancelRequested.exchange(true)) {
        cancelSignalNumber.store(number);
        const unsigned char byte = static_cast<unsigned char>(number);
        ssize_t put;
        do {
            put = ::write(wakeWrite, &byte, 1);
        } while (put < 0 && errno == EINTR);
        errno = savedErrno;
        return;
    }
    endBySignal(number);
}

} // namespace

std::vector<int> XRWSignalWatcher::terminatingSignals() {
    std::vector<int> numbers = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE,
                                SIGXFSZ,   SIGXCPU, SIGUSR1, SIGUSR2,   SIGALRM,
                                SIGVTALRM, SIGPROF, SIGIO,   SIGSTKFLT, SIGPWR};
#if !defined(XRW_SANITIZED)
    // The sanitizers report these themselves; without one, a crash still cleans up.
    for (int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
        numbers.push_back(number);
    }
#endif
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) {
        numbers.push_back(number);
    }
    return numbers;
}

bool XRWSignalWatcher::install(Cleanup cleanup) {
    cleanupFunction.store(cleanup);
    if (wakeRead < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        wakeRead = fds[0];
        wakeWrite = fds[1];
    }
    for (int number : terminatingSignals()) {
        struct sigaction previous;
        if (::sigaction(number, nullptr, &previous) != 0 ||
            (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN)) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = onSignal;
        // Every other handled signal waits while one handler runs, so two never remove the
        // temporaries at once.
        sigfillset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
    }
    return true;
}

XRWSignalWatcher::~XRWSignalWatcher() {
    disarmCancel();
}

void XRWSignalWatcher::armCancel(std::function<void(int)> cancel) {
    disarmCancel();
    m_cancel = std::move(cancel);
    m_watcher = std::thread([this] {
        for (;;) {
            unsigned char byte = 0;
            const ssize_t got = ::read(wakeRead, &byte, 1);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0 || byte == 0) {
                return;
            }
            m_cancel(byte);
        }
    });
    cancelArmed.store(true);
}

void XRWSignalWatcher::disarmCancel() {
    if (!m_watcher.joinable()) {
        return;
    }
    cancelArmed.store(false);
    const unsigned char stop = 0;
    ssize_t put;
    do {
        put = ::write(wakeWrite, &stop, 1);
    } while (put < 0 && errno == EINTR);
    m_watcher.join();
    m_cancel = nullptr;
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
