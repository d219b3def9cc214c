// SPDX-License-Identifier: Apache-2.0
// The qemu children's process rules with real processes: the failure text carries standard
// error, deadlines and cancellation kill and reap, the parent-death signal, and no descriptor
// but the given ones reaching the child.
#include "modules/disk/XRWDiskChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using XRW::XRWDiskChildProcess;
using XRW::XRWStatus;

bool processExists(pid_t pid) {
    // A reaped child is gone; one not reaped would still be a zombie of ours.
    return ::kill(pid, 0) == 0;
}

TEST(XRWDiskChildProcess, OutcomeCarriesExitStatusAndStandardError) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int code;          // 0 for success
        const char* words; // expected in the text
    } cases[] = {
        {"success", {"sh", "-c", "echo ignored >&2; exit 0"}, 0, ""},
        {"exit status and message",
         {"sh", "-c", "echo qemu-img: broken header >&2; exit 3"},
         EIO,
         "exit status 3): qemu-img: broken header"},
        {"killed by a signal", {"sh", "-c", "kill -9 $$"}, EINTR, "signal 9"},
        {"not installed", {"xrw-no-such-program"}, ENOENT, "not installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XRWStatus status = XRWDiskChildProcess::run(c.argv, {}, nullptr, std::chrono::seconds(20));
        EXPECT_EQ(status.code(), c.code) << status.text();
        EXPECT_NE(status.text().find(c.words), std::string::npos) << status.text();
    }
}

TEST(XRWDiskChildProcess, DeadlineAndCancellationKillAndReapTheChild) {
    struct Case {
        const char* name;
        bool cancel;
        int code;
    } cases[] = {{"deadline", false, ETIMEDOUT}, {"cancelled", true, ECANCELED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::intrusive_ptr<XRW::XRWCancellation> token(new XRW::XRWCancellation());
        XRWDiskChildProcess child;
        ASSERT_TRUE(child.start({"sleep", "60"}, {}).ok());
        const pid_t pid = child.pid();
        std::thread canceller;
        if (c.cancel) {
            canceller = std::thread([token] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                token->cancel();
            });
        }
        const auto started = std::chrono::steady_clock::now();
        XRWStatus status = child.wait(token.get(), c.cancel ? std::chrono::seconds(30)
                                                            : std::chrono::milliseconds(200));
        if (canceller.joinable()) {
            canceller.join();
        }
        EXPECT_EQ(status.code(), c.code) << status.text();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(child.pid(), -1);
        EXPECT_FALSE(processExists(pid));
    }
}

TEST(XRWDiskChildProcess, LimitsBoundWhatAChildMayTake) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        XRWDiskChildProcess::Limits limits;
        const char* words;
    } cases[] = {
        {"CPU time", {"sh", "-c", "while :; do :; done"}, {0, 1}, "signal 24"},
        // A shell that builds a 256 MiB string within 64 MiB of address space.
        {"memory",
         {"sh", "-c", "x=$(head -c 268435456 /dev/zero | tr '\\0' a); echo ${#x}"},
         {64u << 20, 0},
         "sh "}, // dash fails or crashes there: either way it does not succeed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string output;
        XRWStatus status = XRWDiskChildProcess::run(c.argv, {}, nullptr, std::chrono::seconds(30),
                                                    &output, c.limits);
        EXPECT_FALSE(status.ok()) << output;
        EXPECT_NE(status.text().find(c.words), std::string::npos) << status.text();
    }
}

TEST(XRWDiskChildProcess, DestructorKillsAndReapsARunningChild) {
    pid_t pid = -1;
    {
        XRWDiskChildProcess child;
        ASSERT_TRUE(child.start({"sleep", "60"}, {}).ok());
        pid = child.pid();
        ASSERT_TRUE(processExists(pid));
    }
    EXPECT_FALSE(processExists(pid));
}

// Whether `pid` is gone or a zombie waiting for its new parent to reap it.
bool endedOrZombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(XRWDiskChildProcess, ChildDiesWithTheProcessThatStartedIt) {
    // A helper process starts the child and ends at once, neither killing nor reaping it:
    // only the parent-death signal can end the child.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        auto* child = new XRWDiskChildProcess();
        pid_t started = child->start({"sleep", "60"}, {}).ok() ? child->pid() : -1;
        // Only once the child runs the program does the helper end.
        for (int i = 0; i < 500 && started > 0; ++i) {
            std::ifstream comm("/proc/" + std::to_string(started) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "sleep") {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ssize_t put = ::write(pipeFds[1], &started, sizeof started);
        ::_exit(put == sizeof started ? 0 : 1);
    }
    ::close(pipeFds[1]);
    pid_t pid = -1;
    ASSERT_EQ(::read(pipeFds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_GT(pid, 0);
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = endedOrZombie(pid);
        if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
    }
    EXPECT_TRUE(ended) << "the child still runs after the process that started it ended";
}

TEST(XRWDiskChildProcess, OnlyTheGivenDescriptorsReachTheChild) {
    int stray = ::open("/dev/null", O_RDONLY); // not close-on-exec: must still not leak
    ASSERT_GE(stray, 0);
    int given = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    if (given < 0) {
        given = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    }
    ASSERT_GE(given, 0);
    std::string output;
    XRWStatus status = XRWDiskChildProcess::run({"ls", "-1", "/proc/self/fd"}, {given}, nullptr,
                                                std::chrono::seconds(20), &output);
    ::close(stray);
    ::close(given);
    ASSERT_TRUE(status.ok()) << status.text();
    // The standard three, the one given as 3, and the one ls reads the directory with.
    std::vector<int> seen;
    for (std::size_t at = 0; at < output.size();) {
        std::size_t end = output.find('\n', at);
        seen.push_back(std::atoi(output.substr(at, end - at).c_str()));
        at = end == std::string::npos ? output.size() : end + 1;
    }
    for (int fd : seen) {
        EXPECT_TRUE(fd <= 4) << "descriptor " << fd << " reached the child: " << output;
    }
    EXPECT_NE(std::find(seen.begin(), seen.end(), 3), seen.end()) << output;
}

} // namespace
