// SPDX-License-Identifier: Apache-2.0
// Child processes as the module runs them: what the failure text says, what the child is
// given, output bounds, and cancellation that kills and reaps (or, for a transaction, waits).
#include "modules/packages/XRWChildProcess.h"

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using XRW::XRWCancellation;
using XRW::XRWChildProcess;
using XRW::XRWStatus;

// Runs real system programs through XRWChildProcess::run and checks the status and output it hands
// back, then cancels a running child from a second thread. The first test is a table: each row
// gives a command, its options and what must come of it, and one loop runs them all. In the
// descriptor row, 3 is the directory that ls itself opens, so the inheritable descriptor opened
// before the loop would show up as an extra number if it reached the child.
TEST(ChildProcessTest, ReportsWhatTheChildSaidAndWasGiven) {
    XRWChildProcess::Options small;
    small.m_outputLimit = 1000;
    XRWChildProcess::Options fed;
    fed.m_input = std::string(300000, 'x'); // more than a pipe holds
    XRWChildProcess::Options missingRoot;
    missingRoot.m_root = "/nonexistent-xrw-root";
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        XRWChildProcess::Options options;
        bool ok;
        std::string out;      // expected standard output, when checked
        std::string inStatus; // a text the failure must contain
    };
    const Case cases[] = {
        {"success", {"/bin/echo", "-n", "hello"}, {}, true, "hello", ""},
        {"exit status and standard error",
         {"/bin/ls", "/nonexistent-xrw-file"},
         {},
         false,
         "",
         "exited with status 2: /bin/ls: cannot access '/nonexistent-xrw-file'"},
        {"only the environment given",
         {"/usr/bin/env"},
         {},
         true,
         "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C.UTF-8\n",
         ""},
        {"only the standard streams open",
         {"/bin/ls", "/proc/self/fd"},
         {},
         true,
         "0\n1\n2\n3\n",
         ""},
        {"output beyond the limit",
         {"/bin/cat", "/proc/self/maps"},
         small,
         false,
         "",
         "wrote more than 1000 bytes"},
        {"input through a pipe", {"/usr/bin/wc", "-c"}, fed, true, "300000\n", ""},
        {"a program named without a path", {"ls"}, {}, false, "", "absolute path"},
        {"a program that is not there",
         {"/nonexistent-xrw-program"},
         {},
         false,
         "",
         "cannot be started: No such file or directory"},
        {"a root that is not there",
         {"/bin/true"},
         missingRoot,
         false,
         "",
         "cannot mount /proc in the root"},
    };
    const int inheritable = ::open("/dev/null", O_RDONLY); // without O_CLOEXEC
    ASSERT_GE(inheritable, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XRWChildProcess::Result result;
        const XRWStatus status = XRWChildProcess::run(c.argv, c.options, nullptr, &result);
        EXPECT_EQ(status.ok(), c.ok) << status.text();
        // Output is compared only for rows that succeed; the empty text in the failing rows is not
        // checked.
        if (c.ok) {
            EXPECT_EQ(result.m_out, c.out);
        }
        if (!c.inStatus.empty()) {
            EXPECT_NE(status.text().find(c.inStatus), std::string::npos) << status.text();
        }
    }
    ::close(inheritable);
}

// Both cases run a two second sleep and cancel it after 200 ms.
TEST(ChildProcessTest, CancellationKillsAndReapsTheChildButWaitsForATransaction) {
    struct Case {
        const char* what;
        bool uninterruptible;
        // A lower bound only; an early kill is recognised by the exit code, not by the time.
        std::chrono::milliseconds atLeast;
    };
    // 1500 ms lies well between the cancellation at 200 ms and the sleep's end at 2000 ms, so a
    // transaction cut short fails the check and timer jitter does not.
    const Case cases[] = {{"killed at once", false, std::chrono::milliseconds(0)},
                          {"a transaction runs to its end", true, std::chrono::milliseconds(1500)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boost::intrusive_ptr<XRWCancellation> token(new XRWCancellation());
        // The thread holds its own reference to the token.
        std::thread canceller([token] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            token->cancel();
        });
        XRWChildProcess::Options options;
        options.m_uninterruptible = c.uninterruptible;
        const auto start = std::chrono::steady_clock::now();
        XRWChildProcess::Result result;
        const XRWStatus status =
            XRWChildProcess::run({"/bin/sleep", "2"}, options, token.get(), &result);
        // Taken before the join, so that waiting for the canceller is not counted as the child's
        // time.
        const auto took = std::chrono::steady_clock::now() - start;
        canceller.join();
        EXPECT_FALSE(status.ok());
        // The cancellation's code is reported in both cases, even for the transaction whose child
        // finished normally.
        EXPECT_EQ(status.code(), token->code());
        EXPECT_GE(took, c.atLeast);
        // Exit code 0 means that sleep reached its end, which must hold for the transaction and
        // must not for the killed child.
        EXPECT_EQ(result.m_exitCode == 0, c.uninterruptible);
        // Reaped: this process has no child left.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        // With WNOHANG, a child still running would give 0 and an unreaped one its process id;
        // only having no children gives -1 with ECHILD.
        EXPECT_EQ(errno, ECHILD);
    }
}

} // namespace
