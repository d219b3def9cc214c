// SPDX-License-Identifier: Apache-2.0
#include "tests/fs/FsTestSupport.h"

#include "tests/support/HaulProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace XRWTest {

// Gives the file-system tests a child process for work that would harm the test process itself:
// dying by a signal, changing user, mounting. Two pipes link parent and child: one carries a
// single byte saying the child is ready, the other the text its body returned. The parent polls
// for exit, readiness and the deadline in one loop, and reads the text once the child is reaped.
// The mount and user helpers change the calling process for good, so they belong inside such a
// body.
ChildOutcome runInChild(const std::function<std::string(const std::function<void()>& ready)>& body,
                        const std::function<void(pid_t)>& onStarted, int timeoutSeconds) {
    ChildOutcome outcome;
    int messagePipe[2];
    int readyPipe[2];
    if (::pipe2(messagePipe, O_CLOEXEC) != 0 || ::pipe2(readyPipe, O_CLOEXEC) != 0) {
        outcome.message = std::string("pipe: ") + std::strerror(errno);
        return outcome;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        outcome.message = std::string("fork: ") + std::strerror(errno);
        return outcome;
    }
    if (pid == 0) {
        ::close(messagePipe[0]);
        ::close(readyPipe[0]);
        // Tells the parent that the state it waits for exists. The parent runs onStarted after
        // reading this byte, so a kill cannot come too early.
        std::function<void()> ready = [&readyPipe]() {
            char byte = 'r';
            if (::write(readyPipe[1], &byte, 1) != 1) {
                ::_exit(98);
            }
        };
        std::string message = body(ready);
        std::size_t done = 0;
        // A write to a pipe may take part of the text, so the rest is offered again. _exit then
        // ends the child without running the test program's exit handlers or the destructors of
        // objects copied by fork.
        while (done < message.size()) {
            ssize_t put = ::write(messagePipe[1], message.data() + done, message.size() - done);
            if (put <= 0) {
                break;
            }
            done += static_cast<std::size_t>(put);
        }
        ::_exit(message.empty() ? 0 : 1);
    }
    ::close(messagePipe[1]);
    ::close(readyPipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool started = false;
    bool killed = false;
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        // The 10 ms poll also paces the loop until the child is ready. A child that ends without
        // calling ready closes its end: poll then returns 1 but read returns 0, onStarted is not
        // run, and waitpid ends the loop.
        if (!started) {
            struct pollfd poller = {readyPipe[0], POLLIN, 0};
            if (::poll(&poller, 1, 10) == 1) {
                char byte;
                if (::read(readyPipe[0], &byte, 1) == 1) {
                    started = true;
                    if (onStarted) {
                        onStarted(pid);
                    }
                }
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Sends SIGKILL once and keeps looping, so that the child is still reaped and its status
        // is the real one.
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    char buffer[4096];
    ssize_t got;
    // Reading starts after the child has ended, so the message waits in the pipe's buffer and has
    // to fit there.
    while ((got = ::read(messagePipe[0], buffer, sizeof buffer)) > 0) {
        outcome.message.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(messagePipe[0]);
    ::close(readyPipe[0]);
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.code = WEXITSTATUS(status);
        if (outcome.code != 0 && outcome.message.empty()) {
            outcome.message = "child exited with " + std::to_string(outcome.code);
        }
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    // Makes the message non-empty, so a test that expects "" fails even if the child itself said
    // nothing.
    if (killed) {
        outcome.message += " (killed after the timeout)";
    }
    return outcome;
}

std::string mountFullableDestination(const std::string& mountPoint) {
    // The mounts are made private before the tmpfs is added, because a new namespace can still
    // share mount events with the one it was copied from.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("xrwtest", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
        return std::string("skip: cannot mount a tmpfs in a private namespace: ") +
               std::strerror(errno);
    }
    writeFile(mountPoint + "/dst", "precious");
    return "";
}

std::string destinationLeftAsItWas(const std::string& mountPoint) {
    if (readFile(mountPoint + "/dst") != "precious") {
        return "the destination changed";
    }
    if (ScratchDirectory::entriesOf(mountPoint) != std::set<std::string>{"dst"}) {
        return "something was left beside the destination";
    }
    return "";
}

std::string becomeNobody() {
    // Groups go first and the user last, since changing groups needs the privilege that giving up
    // uid 0 takes away. Setting the real, effective and saved ids leaves no way back.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
        return std::string("cannot become nobody: ") + std::strerror(errno);
    }
    return "";
}

bool nobodyCanReach(const std::string& path) {
    // Asked in a child because the change of user cannot be undone. access() checks with the real
    // ids, which becomeNobody() has changed too.
    ChildOutcome outcome = runInChild([&path](const std::function<void()>&) {
        std::string reason = becomeNobody();
        if (!reason.empty()) {
            return reason;
        }
        return ::access(path.c_str(), X_OK) == 0 ? std::string() : std::string("no access");
    });
    return outcome.exited && outcome.code == 0;
}

struct stat statOf(const std::string& path, bool follow) {
    struct stat status;
    std::memset(&status, 0, sizeof status);
    if ((follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0) {
        // On failure all fields are zero, so tests such as S_ISCHR and S_ISLNK come out false for
        // a missing path.
        std::memset(&status, 0, sizeof status);
    }
    return status;
}

std::string xattrOf(const std::string& path, const std::string& name) {
    char buffer[4096];
    // Reads a link's own attribute, not its target's. A value above 4096 bytes gives the error
    // text.
    ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
    if (got < 0) {
        return std::string("<") + std::strerror(errno) + ">";
    }
    return std::string(buffer, static_cast<std::size_t>(got));
}

bool userXattrsWork(const std::string& path) {
    // `path` has to be a directory. The probe is removed again, whether or not the attribute was
    // accepted.
    std::string probe = path + "/.xattr-probe";
    int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool works = ::fsetxattr(fd, "user.probe", "1", 1, 0) == 0;
    ::close(fd);
    ::unlink(probe.c_str());
    return works;
}

} // namespace XRWTest
