// SPDX-License-Identifier: Apache-2.0
// One qemu tool run as a child process: no shell, an argument vector, a parent-death signal,
// its standard error kept for the failure text, and killed and reaped on every path.
#pragma once

#include "modules/disk/XRWDiskExport.h"
#include "xrw/module/XRWStatus.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWDescriptor.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace XRW {

// start() looks the program (argv[0]) up on PATH unless it holds a '/', and forks and execs it
// directly: standard input is /dev/null, standard output is kept in memory when asked for and
// /dev/null otherwise, standard error is kept in memory (a memfd, so a child that writes much
// never blocks on a reader). The descriptors given become the child's 3, 4, ... (a child names
// them as /dev/fd/3 and so on); no other descriptor of this process reaches it. The child gets
// SIGKILL when this process ends, however it ends (PR_SET_PDEATHSIG). Linux may also send it
// when the thread that started the child ends, so start a child on the thread that ends it.
//
// wait() returns when the child has ended, or kills it when the token is cancelled or the
// limit passes. kill() and the destructor end and reap a child that still runs; a child is
// reaped exactly once, so its pid is never reused while this object may signal it.
// Not copyable; one thread at a time, except pid(), which a cancellation waker may read.
class XRW_DISK_API XRWDiskChildProcess {
public:
    // Resource limits set in the child before it runs the program (0: inherited). A child
    // that reads untrusted metadata gets them, so a hostile file cannot make it take the
    // host's memory or a CPU for long: past m_cpuSeconds the kernel ends it with SIGXCPU,
    // past m_addressSpace its allocations fail.
    struct Limits {
        std::uint64_t m_addressSpace;
        std::uint64_t m_cpuSeconds;
    };

    XRWDiskChildProcess();
    ~XRWDiskChildProcess();
    XRWDiskChildProcess(const XRWDiskChildProcess&) = delete;
    XRWDiskChildProcess& operator=(const XRWDiskChildProcess&) = delete;

    XRWStatus start(const std::vector<std::string>& argv, const std::vector<int>& descriptors,
                    bool keepOutput = false, const Limits& limits = Limits{0, 0});
    // The child's pid while it was started and not yet reaped, else -1.
    pid_t pid() const { return m_pid; }
    // Whether the child was started and has not ended (reaps it when it has).
    bool running();
    // Waits as described above. success() when the child exited with 0; otherwise a failure
    // whose text names the program and carries what it wrote on standard error.
    XRWStatus wait(XRWCancellation* cancellation, std::chrono::milliseconds limit);
    // Sends SIGKILL to a child that runs and reaps it.
    void kill();

    // What the child wrote on standard error (its last 8 KiB, trimmed), and on standard output
    // when kept.
    std::string errorText() const;
    std::string output() const;
    // How the reaped child ended: exit code (-1 when killed by a signal or not reaped).
    int exitCode() const { return m_exitCode; }

    // Runs a child to its end (wait() with the same rules) and returns its outcome; `output`
    // receives its standard output when given.
    static XRWStatus run(const std::vector<std::string>& argv, const std::vector<int>& descriptors,
                         XRWCancellation* cancellation, std::chrono::milliseconds limit,
                         std::string* output = nullptr, const Limits& limits = Limits{0, 0});

private:
    XRWStatus ended();
    bool reap(bool block);

    pid_t m_pid = -1;
    int m_status = 0;
    bool m_reaped = false;
    int m_exitCode = -1;
    std::string m_program;
    XRWDescriptor m_errors;
    XRWDescriptor m_output;
};

} // namespace XRW
