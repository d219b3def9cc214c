// SPDX-License-Identifier: Apache-2.0
#include "modules/disk/XRWDiskChildProcess.h"

#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a program as a child process and turns the way it ended into an XRWStatus. start() prepares
// arguments, buffers and /dev/null, forks, and lets the child arrange its descriptors and limits
// before it becomes the program. wait() then loops over reap(), the cancellation token and the
// deadline until one of them settles the outcome. Output and errors go to memory files shared by
// parent and child, so they can still be read once the child is gone. m_pid and m_reaped carry the
// state between calls: reap() records a child's end, and ended() words it from m_status and the
// kept errors.
extern char** environ;

namespace XRW {

namespace {

// The first descriptor number handed to a child.
const int firstGiven = 3;

// Searches PATH in the parent because execve() does not search it and the strings built here
// allocate, which the child must not do after the fork. Empty PATH entries are skipped, so the
// current directory is not searched through them. A name with a '/' is returned unchecked; if it
// cannot be run, that shows only as exit status 127. An empty result means not found.
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string search = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= search.size()) {
        std::size_t end = search.find(':', start);
        if (end == std::string::npos) {
            end = search.size();
        }
        std::string directory = search.substr(start, end - start);
        if (!directory.empty()) {
            std::string candidate = directory + "/" + name;
            struct stat status;
            if (::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return std::string();
}

// Uses pread() because the child writes through the same open file description: a plain read()
// would start where the child stopped writing and would move that position. keepLast 0 means the
// whole file; with 10000 bytes and keepLast 8192, reading starts at 1808.
std::string readAll(int fd, std::size_t keepLast) {
    std::string text;
    if (fd < 0) {
        return text;
    }
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        return text;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
    const std::uint64_t from = keepLast != 0 && size > keepLast ? size - keepLast : 0;
    text.resize(static_cast<std::size_t>(size - from));
    std::size_t done = 0;
    // pread() may return less than asked, so it is repeated; at an end or error the text is cut to
    // what arrived.
    while (done < text.size()) {
        ssize_t got = retryOnInterrupt([&] {
            return ::pread(fd, &text[done], text.size() - done, static_cast<off_t>(from + done));
        });
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    text.resize(done);
    return text;
}

// Text made only of spaces and newlines comes back empty, which ended() relies on to leave out the
// ": " part.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
        text.pop_back();
    }
    std::size_t first = text.find_first_not_of(" \n");
    return first == std::string::npos ? std::string() : text.substr(first);
}

// A pidfd becomes readable when the process ends, so wait() can poll it together with the
// cancellation descriptor. With -1, wait() falls back to looking every few milliseconds.
int openPidDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

XRWDiskChildProcess::XRWDiskChildProcess() = default;

XRWDiskChildProcess::~XRWDiskChildProcess() {
    kill();
}

// Ends any earlier child first, then clears its state, so a failure before the fork leaves m_pid
// at -1 and wait() answers ECHILD. What goes wrong in the child after the fork is not reported
// here but through wait(), as exit status 127.
XRWStatus XRWDiskChildProcess::start(const std::vector<std::string>& argv,
                                     const std::vector<int>& descriptors, bool keepOutput,
                                     const Limits& limits) {
    kill();
    m_pid = -1;
    m_reaped = false;
    m_exitCode = -1;
    m_status = 0;
    if (argv.empty()) {
        return XRWStatus::failure(EINVAL, "no program to run");
    }
    m_program = argv[0];
    const std::string program = findProgram(argv[0]);
    if (program.empty()) {
        return XRWStatus::failure(ENOENT, "cannot run " + argv[0] +
                                              ": it is not installed (not found on PATH)");
    }
    m_errors.reset(::memfd_create("xrw-disk-stderr", MFD_CLOEXEC));
    if (!m_errors.valid()) {
        return XRWStatus::failure(errno, std::string("cannot run ") + argv[0] +
                                             ": no buffer for its errors: " + std::strerror(errno));
    }
    m_output.reset();
    if (keepOutput) {
        m_output.reset(::memfd_create("xrw-disk-stdout", MFD_CLOEXEC));
        if (!m_output.valid()) {
            return XRWStatus::failure(errno,
                                      std::string("cannot run ") + argv[0] +
                                          ": no buffer for its output: " + std::strerror(errno));
        }
    }
    // Opened for reading and writing since it serves as standard input and, when no output is
    // kept, as standard output too.
    XRWDescriptor null(retryOnInterrupt([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
    if (!null.valid()) {
        return XRWStatus::failure(errno,
                                  "cannot open /dev/null: " + std::string(std::strerror(errno)));
    }
    // Everything the child needs is made before the fork: between fork and exec only
    // async-signal-safe calls run.
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
        arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    const int count = static_cast<int>(descriptors.size());
    std::vector<int> given(descriptors);
    const int stdoutFd = keepOutput ? m_output.get() : null.get();
    const int stderrFd = m_errors.get();
    const int nullFd = null.get();
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        return XRWStatus::failure(errno, std::string("cannot start ") + argv[0] + ": " +
                                             std::strerror(errno));
    }
    if (pid == 0) {
        // The death signal covers only a parent that ends after prctl(). If it ended earlier,
        // getppid() already names another process, and the child gives up by itself.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
            ::_exit(127);
        }
        // Every descriptor to hand on is first moved above the numbers it goes to, so that
        // placing one never overwrites another.
        const int high = firstGiven + count + 3;
        // With two descriptors to hand on, high is 8: the copies sit at 8 and above, 0 to 4 are
        // filled from them, and everything from 5 up is closed. F_DUPFD and dup2() both yield
        // descriptors without close-on-exec, so 0 to 4 survive the exec although the originals
        // were opened with that flag.
        int in = ::fcntl(nullFd, F_DUPFD, high);
        int out = ::fcntl(stdoutFd, F_DUPFD, high);
        int err = ::fcntl(stderrFd, F_DUPFD, high);
        if (in < 0 || out < 0 || err < 0) {
            ::_exit(127);
        }
        for (int i = 0; i < count; ++i) {
            given[static_cast<std::size_t>(i)] =
                ::fcntl(given[static_cast<std::size_t>(i)], F_DUPFD, high);
            if (given[static_cast<std::size_t>(i)] < 0) {
                ::_exit(127);
            }
        }
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(127);
        }
        for (int i = 0; i < count; ++i) {
            if (::dup2(given[static_cast<std::size_t>(i)], firstGiven + i) < 0) {
                ::_exit(127);
            }
        }
        ::close_range(static_cast<unsigned>(firstGiven + count), UINT_MAX, 0);
        if (limits.m_addressSpace != 0) {
            struct rlimit limit = {static_cast<rlim_t>(limits.m_addressSpace),
                                   static_cast<rlim_t>(limits.m_addressSpace)};
            if (::setrlimit(RLIMIT_AS, &limit) != 0) {
                ::_exit(127);
            }
        }
        if (limits.m_cpuSeconds != 0) {
            // The soft limit brings SIGXCPU; the hard limit one second later brings SIGKILL to a
            // program that handles or ignores it. For 10 seconds the pair is 10 and 11.
            struct rlimit limit = {static_cast<rlim_t>(limits.m_cpuSeconds),
                                   static_cast<rlim_t>(limits.m_cpuSeconds + 1)};
            if (::setrlimit(RLIMIT_CPU, &limit) != 0) {
                ::_exit(127);
            }
        }
        // A signal mask or ignored signals of this process's threads must not reach qemu.
        sigset_t none;
        // Both the signal mask and ignored signals are kept across execve(), so they have to be
        // put back before it.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(program.c_str(), arguments.data(), environ);
        ::_exit(127);
    }
    m_pid = pid;
    return XRWStatus();
}

// Returns whether the child is reaped by now; without `block` it returns at once while the child
// runs. m_pid goes back to -1 as soon as the pid is released, so kill() cannot hit a process that
// got the same number later.
bool XRWDiskChildProcess::reap(bool block) {
    if (m_pid < 0 || m_reaped) {
        return m_reaped;
    }
    int status = 0;
    pid_t got = retryOnInterrupt([&] { return ::waitpid(m_pid, &status, block ? 0 : WNOHANG); });
    if (got == m_pid || (got < 0 && errno == ECHILD)) {
        m_reaped = true;
        m_status = got == m_pid ? status : 0;
        // An exit with status 3 gives 3 here; death by a signal gives -1, and the signal number
        // stays readable in m_status for ended().
        m_exitCode = got == m_pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
    }
    return m_reaped;
}

bool XRWDiskChildProcess::running() {
    return m_pid >= 0 && !reap(false);
}

// The blocking reap cannot hang on a cooperative exit, as SIGKILL cannot be caught. It also
// records the status, so a wait() after kill() reports an end by signal 9.
void XRWDiskChildProcess::kill() {
    if (m_pid >= 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        reap(true);
    }
}

XRWStatus XRWDiskChildProcess::ended() {
    const std::string errors = errorText();
    const std::string said = errors.empty() ? std::string() : ": " + errors;
    if (WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0) {
        return XRWStatus();
    }
    // The child leaves with 127 and no message when its setup or the exec fails. A program that
    // itself exits with 127 but wrote an error falls through to the general failure, which keeps
    // its text.
    if (WIFEXITED(m_status) && WEXITSTATUS(m_status) == 127 && errors.empty()) {
        return XRWStatus::failure(ENOEXEC, m_program + " could not be started");
    }
    if (WIFSIGNALED(m_status)) {
        return XRWStatus::failure(EINTR, m_program + " was ended by signal " +
                                             std::to_string(WTERMSIG(m_status)) + said);
    }
    return XRWStatus::failure(EIO, m_program + " failed (exit status " +
                                       std::to_string(WEXITSTATUS(m_status)) + ")" + said);
}

XRWStatus XRWDiskChildProcess::wait(XRWCancellation* cancellation,
                                    std::chrono::milliseconds limit) {
    if (m_reaped) {
        return ended();
    }
    if (m_pid < 0) {
        return XRWStatus::failure(ECHILD, "no child was started");
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    XRWDescriptor pidFd(openPidDescriptor(m_pid));
    const int wake = cancellation ? cancellation->wakeDescriptor() : -1;
    for (;;) {
        // Checked before the token and the deadline, so a child that has already ended is judged
        // by its own result even if it was cancelled or timed out at the same moment.
        if (reap(false)) {
            return ended();
        }
        if (cancellation && cancellation->isCancelled()) {
            kill();
            return XRWStatus::failure(ECANCELED,
                                      m_program + " was stopped: " + cancellation->text());
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            kill();
            return XRWStatus::failure(ETIMEDOUT, m_program + " did not finish within " +
                                                     std::to_string(limit.count() / 1000) +
                                                     " s and was killed");
        }
        // The cast rounds down: with 0.4 ms to go, left is 0. The 1 added in the poll below makes
        // that a wait of 1 ms instead of a busy loop.
        long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        struct pollfd ready[2];
        nfds_t used = 0;
        if (pidFd.valid()) {
            ready[used++] = {pidFd.get(), POLLIN, 0};
        } else {
            left = std::min(left, 10L); // no pidfd: look again soon
        }
        if (wake >= 0) {
            ready[used++] = {wake, POLLIN, 0};
        } else {
            // Without a descriptor to wake the poll, a cancellation is noticed only by looking
            // again, at most about 50 ms later.
            left = std::min(left, 50L);
        }
        ::poll(ready, used, static_cast<int>(std::min(left, 1000L)) + 1);
    }
}

std::string XRWDiskChildProcess::errorText() const {
    return trimmed(readAll(m_errors.get(), 8192));
}

std::string XRWDiskChildProcess::output() const {
    return readAll(m_output.get(), 0);
}

// If start() fails, `output` is left as it was. After wait() it is filled even on failure, so the
// caller gets what the program wrote before it was stopped.
XRWStatus XRWDiskChildProcess::run(const std::vector<std::string>& argv,
                                   const std::vector<int>& descriptors,
                                   XRWCancellation* cancellation, std::chrono::milliseconds limit,
                                   std::string* output, const Limits& limits) {
    XRWDiskChildProcess child;
    XRWStatus status = child.start(argv, descriptors, output != nullptr, limits);
    if (!status.ok()) {
        return status;
    }
    status = child.wait(cancellation, limit);
    if (output) {
        *output = child.output();
    }
    return status;
}

} // namespace XRW
