// SPDX-License-Identifier: Apache-2.0
// Helpers of the file-system tests: a forked child that reports back, a full file system
// made in it, dropping to the unprivileged user, file status and extended attributes.
#pragma once

#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace XRWTest {

struct ChildOutcome {
    bool exited = false; // ended by _exit (else by a signal, or killed after the timeout)
    int code = -1;
    int signal = 0;
    std::string message; // what the child's body returned ("" for success)
};

// Runs `body` in a forked child; whatever it returns ("" means success) comes back in
// message. `onStarted` (if given) runs in the parent once the child called `ready` (passed to
// the body), with the child's pid, e.g. to signal or kill it. The child is killed after
// `timeoutSeconds`.
ChildOutcome runInChild(const std::function<std::string(const std::function<void()>& ready)>& body,
                        const std::function<void(pid_t)>& onStarted = nullptr,
                        int timeoutSeconds = 30);

// Whether the child asked for the test to be skipped: its message begins "skip:" and says why.
inline bool childAskedToSkip(const ChildOutcome& outcome) {
    return outcome.message.compare(0, 5, "skip:") == 0;
}

// In a child: mounts a tmpfs of 1 MiB on `mountPoint` in a private mount namespace, so that
// writes there run out of space without the host seeing the mount, and writes "precious" to
// its file dst, the destination a write too large for it must leave as it was. "" or, when it
// cannot mount, "skip: " and why.
std::string mountFullableDestination(const std::string& mountPoint);
// In a child, after a write that failed on that tmpfs: "" when `mountPoint`/dst still holds
// "precious" and nothing stands beside it, else what is wrong.
std::string destinationLeftAsItWas(const std::string& mountPoint);

// In a child: becomes uid/gid 65534 (nobody) with no supplementary groups. "" or the reason.
std::string becomeNobody();
// Whether the user nobody (65534) can reach `path` (every parent directory searchable).
bool nobodyCanReach(const std::string& path);

struct stat statOf(const std::string& path, bool follow = true);
// The value of the extended attribute, or "<errno text>" when it cannot be read.
std::string xattrOf(const std::string& path, const std::string& name);
// Whether the file system holding `path` takes user.* attributes.
bool userXattrsWork(const std::string& path);

} // namespace XRWTest
