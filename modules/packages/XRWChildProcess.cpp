// SPDX-License-Identifier: Apache-2.0
// One program run as a child process, captured, bounded and always reaped.
#include "modules/packages/XRWChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace XRW {

namespace {

// A descriptor owned from the moment it exists.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd)
        : m_fd(fd) {}
    ~Descriptor() { reset(); }
    // A copy would close the same descriptor twice, perhaps after its number had been reused.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // Closes the descriptor held so far and takes over `fd`; without an argument it leaves the
    // object empty, which get() reports as -1.
    void reset(int fd = -1) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

// Both ends are close-on-exec from the start, so a program started by another thread at the same
// moment does not inherit them. On failure neither argument changes.
bool makePipe(Descriptor& readEnd, Descriptor& writeEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

// The steps the child takes before exec, for the error it reports through the status pipe.
enum Stage : int { Streams, Namespace, Overlay, Proc, Dev, Chroot, Exec };

// Completes the sentence that finish() begins with the program's name. Exec has no case of its own
// and takes the default text.
const char* stageText(int stage) {
    switch (stage) {
    case Streams:
        return "cannot set up its standard streams";
    case Namespace:
        return "cannot enter a private mount namespace";
    case Overlay:
        return "cannot mount the overlay over the root";
    case Proc:
        return "cannot mount /proc in the root";
    case Dev:
        return "cannot bind /dev in the root";
    case Chroot:
        return "cannot change its root";
    default:
        return "cannot be started";
    }
}

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls.
struct Prepared {
    // These pointers refer to strings owned by run(), which must stay alive and unmoved until the
    // child has called execve.
    std::vector<char*> argv;
    std::vector<char*> environment;
    std::string root;
    std::string procPath;
    std::string devPath;
    // Empty when no overlay is wanted; childMain() then skips that mount.
    std::string overlayOptions;
};

// Sends the stage and errno to the parent and ends the child. errno is copied before write() can
// change it, and _exit() keeps the child from running the exit handlers and flushing the stdio
// buffers it copied from the parent.
[[noreturn]] void failInChild(int statusFd, int stage) {
    const int report[2] = {stage, errno};
    (void)!::write(statusFd, report, sizeof report);
    ::_exit(127);
}

// Runs in the child between fork and exec and never returns: it either becomes the program or
// reports the failed stage through `statusFd`. The order matters, since the streams must be in
// place before other descriptors are closed, and the mounts must be made before the root changes.
[[noreturn]] void childMain(const Prepared& prepared, const XRWChildProcess::Options& options,
                            pid_t parent, int input, int output, int error, int statusFd) {
    if (!options.m_uninterruptible) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl() took effect, no death signal would ever come; a
        // changed parent pid reveals that case.
        if (::getppid() != parent) {
            ::_exit(127);
        }
    }
    ::setsid(); // its own process group: a terminal's ^C reaches the runner, which decides
    // Blocked and ignored signals survive exec, so without this reset the program would start with
    // the caller's signal settings.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The calls for SIGKILL and SIGSTOP fail, which does no harm as those cannot be changed
    // anyway.
    for (int sig = 1; sig < NSIG; ++sig) {
        ::signal(sig, SIG_DFL);
    }
    // The copies made by dup2 do not carry the close-on-exec flag, so these three survive exec
    // although their originals do not.
    if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(error, 2) < 0) {
        failInChild(statusFd, Streams);
    }
    // Only the standard streams and the status pipe (close-on-exec) stay open.
    if (statusFd > 3) {
        ::syscall(SYS_close_range, 3u, static_cast<unsigned>(statusFd - 1), 0u);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(statusFd + 1), ~0u, 0u);
    if (!prepared.root.empty()) {
        // A new namespace may still share mount events with the old one; making every mount
        // private keeps the mounts below from spreading back.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failInChild(statusFd, Namespace);
        }
        // The overlay comes first because /proc and /dev are mounted on directories inside it;
        // mounted later, it would cover them.
        if (!prepared.overlayOptions.empty() && ::mount("overlay", prepared.root.c_str(), "overlay",
                                                        0, prepared.overlayOptions.c_str()) != 0) {
            failInChild(statusFd, Overlay);
        }
        if (::mount("proc", prepared.procPath.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    nullptr) != 0) {
            failInChild(statusFd, Proc);
        }
        // This must precede chroot, as "/dev" here has to name the directory of the original root.
        if (::mount("/dev", prepared.devPath.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            failInChild(statusFd, Dev);
        }
        // chroot does not move the working directory, which would otherwise stay outside the new
        // root.
        if (::chroot(prepared.root.c_str()) != 0 || ::chdir("/") != 0) {
            failInChild(statusFd, Chroot);
        }
    }
    ::execve(prepared.argv[0], prepared.argv.data(), prepared.environment.data());
    // Reached only when execve fails, since on success it does not return.
    failInChild(statusFd, Exec);
}

// The last lines of `text`, for a failure message.
std::string tail(const std::string& text) {
    // The cut is by bytes, so the text may begin in the middle of a line: of 5000 bytes, those
    // from offset 3000 on are kept.
    std::string kept = text.size() > 2000 ? text.substr(text.size() - 2000) : text;
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == ' ')) {
        kept.pop_back();
    }
    return kept;
}

// Accepts absolute paths that can stand in an overlay option string, where a comma separates
// options, a colon separates lower directories and a backslash escapes. The cast lets UTF-8 bytes
// from 0x80 up pass where char is signed.
bool usableInMountOptions(const std::string& path) {
    for (const char c : path) {
        if (c == ',' || c == ':' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    return !path.empty() && path[0] == '/';
}

// Appends as much as fits under `limit` and sets `truncated` if anything was dropped. With a limit
// of 10 and 8 bytes held, a block of 5 adds 2 and sets the flag; output of exactly 10 bytes does
// not. The flag is never cleared here, so standard output and error can share it.
void keep(std::string& into, const char* data, std::size_t size, std::size_t limit,
          bool& truncated) {
    const std::size_t room = limit > into.size() ? limit - into.size() : 0;
    const std::size_t kept = std::min(room, size);
    into.append(data, kept);
    if (kept < size) {
        truncated = true;
    }
}

// Reads a file the child wrote, from its first byte. pread is needed because the child shares the
// file offset, which its writes have moved to the end.
void readBack(int fd, std::size_t limit, std::string& into, bool& truncated) {
    char block[65536];
    off_t offset = 0;
    ssize_t got;
    while ((got = ::pread(fd, block, sizeof block, offset)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            keep(into, block, static_cast<std::size_t>(got), limit, truncated);
            offset += got;
        }
    }
}

XRWStatus finish(const std::string& program, const XRWChildProcess::Options& options,
                 const XRWCancellation* cancellation, int statusFd, int status,
                 XRWChildProcess::Result& outcome, const std::vector<int>& acceptedCodes);

} // namespace

// Checks and prepares everything that needs memory, forks, then collects the output in one of two
// ways. An uninterruptible child writes to memory files that are read once it has ended; any other
// child is served through pipes by a poll loop that also watches for cancellation. Both ways reap
// the child and leave the verdict to finish(). `result` may be null, and when given it is filled
// on failure too.
XRWStatus XRWChildProcess::run(const std::vector<std::string>& argv, const Options& options,
                               const XRWCancellation* cancellation, Result* result,
                               const std::vector<int>& acceptedCodes) {
    Result local;
    Result& outcome = result ? *result : local;
    // Clears what an earlier run left in a reused result, also when the arguments are refused
    // below.
    outcome = Result();
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        return XRWStatus::failure(EINVAL, "a child program must be named by an absolute path");
    }
    const std::string& program = argv[0];
    // Copies are made because execve wants pointers to non-const char. Neither vector may change
    // size after its pointers are taken, as short strings keep their text inside the object.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = options.m_environment;
    Prepared prepared;
    for (std::string& argument : arguments) {
        prepared.argv.push_back(argument.data());
    }
    prepared.argv.push_back(nullptr);
    for (std::string& entry : environment) {
        prepared.environment.push_back(entry.data());
    }
    prepared.environment.push_back(nullptr);
    if (!options.m_root.empty()) {
        if (!usableInMountOptions(options.m_root)) {
            return XRWStatus::failure(EINVAL, "a root must be an absolute path without ',', "
                                              "':', '\\' or control characters");
        }
        prepared.root = options.m_root;
        if (!options.m_overlay.empty()) {
            if (!usableInMountOptions(options.m_overlay)) {
                return XRWStatus::failure(EINVAL, "unusable overlay directory");
            }
            for (const char* part : {"/upper", "/work", "/merged"}) {
                const std::string directory = options.m_overlay + part;
                // A directory that already exists is accepted.
                if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
                    return XRWStatus::fromErrno(errno, "cannot make '" + directory + "'");
                }
            }
            // With the root "/r" and the overlay "/o" this gives
            // "lowerdir=/r,upperdir=/o/upper,workdir=/o/work", and the child's root becomes
            // "/o/merged".
            prepared.overlayOptions = "lowerdir=" + options.m_root +
                                      ",upperdir=" + options.m_overlay +
                                      "/upper,workdir=" + options.m_overlay + "/work";
            prepared.root = options.m_overlay + "/merged";
        }
        prepared.procPath = prepared.root + "/proc";
        prepared.devPath = prepared.root + "/dev";
    }

    // Owned from here on, so each early return closes whatever was opened.
    Descriptor inRead, inWrite, outRead, outWrite, errRead, errWrite, statusRead, statusWrite;
    if (!makePipe(statusRead, statusWrite)) {
        return XRWStatus::fromErrno(errno, "cannot make pipes for '" + program + "'");
    }
    if (options.m_uninterruptible) {
        // Files, not pipes: a transaction that outlives this process must not die of SIGPIPE.
        inRead.reset(::memfd_create("xrw-child-in", MFD_CLOEXEC));
        outWrite.reset(::memfd_create("xrw-child-out", MFD_CLOEXEC));
        errWrite.reset(::memfd_create("xrw-child-err", MFD_CLOEXEC));
        // pwrite leaves the file offset at zero, so the child reads its input from the start.
        if (inRead.get() < 0 || outWrite.get() < 0 || errWrite.get() < 0 ||
            (!options.m_input.empty() &&
             ::pwrite(inRead.get(), options.m_input.data(), options.m_input.size(), 0) !=
                 static_cast<ssize_t>(options.m_input.size()))) {
            return XRWStatus::fromErrno(errno, "cannot make files for '" + program + "'");
        }
    } else if (!makePipe(inRead, inWrite) || !makePipe(outRead, outWrite) ||
               !makePipe(errRead, errWrite)) {
        return XRWStatus::fromErrno(errno, "cannot make pipes for '" + program + "'");
    }
    // Taken before fork so that the child can compare it with getppid().
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return XRWStatus::fromErrno(errno, "cannot start '" + program + "'");
    }
    if (pid == 0) {
        childMain(prepared, options, parent, inRead.get(), outWrite.get(), errWrite.get(),
                  statusWrite.get());
    }
    // The parent must give up its copy of the write end, or the read in finish() would wait
    // forever when the child reports nothing.
    statusWrite.reset();
    if (options.m_uninterruptible) {
        int status = 0;
        // Waiting before reading is fine here: a memory file does not fill up like a pipe, so the
        // child is not blocked by unread output.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        readBack(outWrite.get(), options.m_outputLimit, outcome.m_out, outcome.m_truncated);
        readBack(errWrite.get(), options.m_outputLimit, outcome.m_err, outcome.m_truncated);
        return finish(program, options, cancellation, statusRead.get(), status, outcome,
                      acceptedCodes);
    }
    // While the parent held these write ends, the loop below would never see the end of the
    // output.
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);

    // Input bytes the pipe has taken so far. The write end is non-blocking, so a write may be
    // partial: if 65536 of 100000 bytes go in, the next write starts there with 34464 left. A
    // blocking write could stall both sides while the child waits for its output to be read.
    std::size_t inputDone = 0;
    if (options.m_input.empty()) {
        // With nothing to send, closing at once gives the child an immediate end of file.
        inWrite.reset();
    }
    bool killed = false;
    const int wake = cancellation ? cancellation->wakeDescriptor() : -1;
    while (outRead.get() >= 0 || errRead.get() >= 0) {
        // Rebuilt on each round because descriptors close along the way; poll ignores negative
        // ones and leaves their revents at zero. The wake descriptor is dropped after the kill,
        // since it may stay readable and make the loop spin.
        pollfd fds[4] = {{outRead.get(), POLLIN, 0},
                         {errRead.get(), POLLIN, 0},
                         {inWrite.get(), POLLOUT, 0},
                         {killed ? -1 : wake, POLLIN, 0}};
        if (::poll(fds, 4, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // The group is killed to reach the program's own children, and the pid as well because the
        // child may not have called setsid() yet. The loop then goes on until the output pipes
        // close.
        if (fds[3].revents != 0 && !killed) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            killed = true;
        }
        if (fds[2].revents != 0) {
            const ssize_t wrote = ::write(inWrite.get(), options.m_input.data() + inputDone,
                                          options.m_input.size() - inputDone);
            if (wrote > 0) {
                inputDone += static_cast<std::size_t>(wrote);
            }
            // A full pipe or an interrupted write is tried again on a later round; another error,
            // or the last byte sent, closes the child's input.
            if ((wrote < 0 && errno != EAGAIN && errno != EINTR) ||
                inputDone == options.m_input.size()) {
                inWrite.reset();
            }
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            Descriptor& from = i == 0 ? outRead : errRead;
            std::string& into = i == 0 ? outcome.m_out : outcome.m_err;
            char block[65536];
            const ssize_t got = ::read(from.get(), block, sizeof block);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // End of file, or a read error, retires this stream; the loop ends when both are
            // retired. Output still in the pipe when the child exits is read first.
            if (got <= 0) {
                from.reset();
                continue;
            }
            // Reading goes on past the limit so that the child does not block on a full pipe.
            keep(into, block, static_cast<std::size_t>(got), options.m_outputLimit,
                 outcome.m_truncated);
        }
    }
    inWrite.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return finish(program, options, cancellation, statusRead.get(), status, outcome, acceptedCodes);
}

namespace {

// Turns the wait status and the status pipe into the result. The order of the checks decides which
// reason wins: cancellation first, even over a child that succeeded, then a failed setup step,
// then the exit status and truncation.
XRWStatus finish(const std::string& program, const XRWChildProcess::Options& options,
                 const XRWCancellation* cancellation, int statusFd, int status,
                 XRWChildProcess::Result& outcome, const std::vector<int>& acceptedCodes) {
    int report[2] = {0, 0};
    // A successful exec closes the write end, so the read gives 0 bytes; a full report means that
    // the program never started. The two ints are far below PIPE_BUF and so arrive whole.
    const bool setupFailed = ::read(statusFd, report, sizeof report) == sizeof report;
    if (WIFEXITED(status)) {
        outcome.m_exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.m_signal = WTERMSIG(status);
    }
    if (cancellation && cancellation->isCancelled()) {
        return XRWStatus::failure(cancellation->code(), cancellation->text());
    }
    if (setupFailed) {
        return XRWStatus::fromErrno(report[1] != 0 ? report[1] : EIO,
                                    "'" + program + "' " + stageText(report[0]));
    }
    if (outcome.m_exitCode == 0 && !outcome.m_truncated) {
        return XRWStatus();
    }
    // Truncated output is a failure even with an accepted exit status, as the caller would get
    // incomplete data.
    for (const int code : acceptedCodes) {
        if (outcome.m_exitCode == code && !outcome.m_truncated) {
            return XRWStatus();
        }
    }
    std::string text = "'" + program + "' ";
    if (outcome.m_truncated) {
        text += "wrote more than " + std::to_string(options.m_outputLimit) + " bytes";
    } else if (outcome.m_signal != 0) {
        text += std::string("was ended by signal ") + ::strsignal(outcome.m_signal);
    } else {
        text += "exited with status " + std::to_string(outcome.m_exitCode);
    }
    const std::string said = tail(outcome.m_err);
    if (!said.empty()) {
        text += ": " + said;
    }
    // The code is EIO for a non-zero exit status and -1 otherwise, which covers a child ended by a
    // signal and one that exited with 0 but wrote too much.
    return XRWStatus::failure(outcome.m_exitCode > 0 ? EIO : -1, text);
}

} // namespace

} // namespace XRW
