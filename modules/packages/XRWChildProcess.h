// SPDX-License-Identifier: Apache-2.0
// One program run as a child process: no shell, an argument vector, output captured, killed
// and reaped on every path, optionally inside a private mount namespace and a chroot.
#pragma once

#include "modules/packages/XRWPackagesExport.h"
#include "xrw/module/XRWStatus.h"
#include "xrw/runtime/XRWCancellation.h"

#include <csignal>
#include <cstddef>
#include <string>
#include <vector>

namespace XRW {

// XRWChildProcess::run starts argv[0] (an absolute path; no search, no shell) with the
// arguments as given and waits for it on the calling thread. The child gets a parent-death
// signal, a descriptor table of standard streams only, standard input empty (or the bytes of
// Options::m_input), and the environment Options::m_environment
// (nothing of the caller's). Its standard output and error are captured, each up to
// Options::m_outputLimit bytes (more is discarded, and the result says so).
//
// With Options::m_root set, the child first enters a private mount namespace (its mounts are
// seen by no other process and vanish with it), optionally lays an overlay over the root
// (writes then go to Options::m_overlay, the root is left as it was), mounts /proc and binds
// /dev inside it, and chroots there; this needs CAP_SYS_ADMIN.
//
// While it runs, `cancellation` is watched: when it fires, the child is sent SIGKILL and
// reaped, and run() returns the token's status. A child with Options::m_uninterruptible set
// is the exception: it is a transaction that must not be cut off (dpkg unpacking), so
// cancellation is not passed to it, run() waits until it ends by itself and only then
// returns the token's status, and its parent-death signal is none, so even SIGKILL of this
// process lets it finish (init or the subreaper reaps it then).
//
// Thread-safe: each call is independent.
class XRW_PACKAGES_API XRWChildProcess {
public:
    struct Options {
        std::vector<std::string> m_environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                                  "LC_ALL=C.UTF-8"};
        std::string m_input;
        std::string m_root;
        // An empty directory of the caller's: with m_root, the overlay's upper layer and work
        // directory are made in it.
        std::string m_overlay;
        bool m_uninterruptible = false;
        std::size_t m_outputLimit = 64u << 20;
    };

    struct Result {
        int m_exitCode = -1; // the exit status, -1 when a signal ended it
        int m_signal = 0;
        std::string m_out;
        std::string m_err;
        bool m_truncated = false;
    };

    // Success when the child ran and exited with status 0 (or any of `acceptedCodes`);
    // otherwise a failure naming the program, its status and the end of its standard error.
    static XRWStatus run(const std::vector<std::string>& argv, const Options& options,
                         const XRWCancellation* cancellation, Result* result,
                         const std::vector<int>& acceptedCodes = {});
};

} // namespace XRW
