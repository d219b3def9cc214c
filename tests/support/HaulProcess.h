// SPDX-License-Identifier: Apache-2.0
// Test helpers for the example tests: running a program with chosen standard streams and
// limits, and scratch directories with files of known content.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace XRWTest {

// How the child runs. Standard input is `stdinData` through a pipe, or the file
// `stdinFile`, or /dev/null. Standard output and error are captured through pipes, or
// standard error is the slave side of a new pseudo-terminal. The child never dumps core.
struct ProcessOptions {
    std::string stdinData;
    bool stdinFromPipe = false;
    std::string stdinFile;
    bool stderrIsTerminal = false;
    // Run as the unprivileged user "nobody" (65534) when the test runs as root, so that
    // permission checks apply.
    bool dropPrivileges = false;
    // The child's working directory, entered before privileges are dropped: relative paths
    // then reach files under a directory that the unprivileged user cannot traverse.
    std::string workingDirectory;
    // RLIMIT_FSIZE of the child, with SIGXFSZ ignored so that a write beyond it fails with
    // EFBIG instead of killing the child.
    rlim_t fileSizeLimit = RLIM_INFINITY;
    mode_t umask = 022;
    // Extra "NAME=value" entries for the environment; "NAME=" alone removes NAME.
    std::vector<std::string> environment;
    // Called with the child's process id right after it was started (on the calling thread).
    std::function<void(pid_t)> onStart;
    // Standard streams the child starts with closed (its `out` or `err` is then empty).
    bool closeStdin = false;
    bool closeStdout = false;
    bool closeStderr = false;
    // Standard output goes to this file (opened for writing, e.g. /dev/full) instead of the
    // pipe that fills `out`.
    std::string stdoutFile;
    // Standard error is the same pipe as standard output: everything lands in `out`.
    bool stderrToStdout = false;
    // Signals the child starts with ignored, as nohup leaves SIGHUP.
    std::vector<int> ignoredSignals;
};

struct ProcessResult {
    int exitCode = -1; // the exit status, or -1 when killed by a signal
    int signal = 0;    // the signal that killed it, or 0
    std::string out;   // everything written to standard output
    std::string err;   // everything written to standard error (or the terminal)
};

// Runs argv[0] (a path; no search) and waits for it. When the child cannot be set up or exec,
// it says why on its standard error ("runProcess: cannot exec ...") and exits with 127 (126
// when it could not drop privileges). Throws std::runtime_error when the parent's side fails;
// the child is then killed and every descriptor closed.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const ProcessOptions& options = ProcessOptions());

// A fresh directory under $TMPDIR (or /tmp), mode 0755, removed with its content (after
// restoring write permission) when the object goes.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    // The names of the directory's entries, without "." and "..".
    std::set<std::string> entries() const { return entriesOf(m_path); }
    static std::set<std::string> entriesOf(const std::string& path);
    // Empty when the directory's file system has `bytes` free for unprivileged users;
    // otherwise why a test that writes that much there cannot run.
    std::string shortOfSpace(std::uint64_t bytes) const;

private:
    std::string m_path;
};

// Skips the running test, saying why, when `dir` (a ScratchDirectory) has less than `bytes`
// free: a small $TMPDIR would make the test fail with "No space left on device" instead.
#define XRW_SKIP_UNLESS_SPACE(dir, bytes)                                                          \
    if (const std::string xrwShortOfSpace = (dir).shortOfSpace(bytes); !xrwShortOfSpace.empty())   \
    GTEST_SKIP() << xrwShortOfSpace

// `size` bytes of reproducible pseudo-random content; `seed` picks the sequence.
std::string patternBytes(std::size_t size, unsigned seed = 1);
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);
// The permission bits of `path`, or -1 when it does not exist.
int permissions(const std::string& path);

} // namespace XRWTest
