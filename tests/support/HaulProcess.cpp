// SPDX-License-Identifier: Apache-2.0
#include "tests/support/HaulProcess.h"

#include "xrw/runtime/XRWDescriptor.h"
#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// Runs a program for a test and collects its output, and makes the files and directories it works
// on. runProcess prepares arguments, environment and descriptors first, then forks; the child
// rewires itself and execs, while the parent closes the child's ends, feeds input and drains
// output in one loop, and reaps last. Descriptors and the process have owning objects, so a throw
// in the parent after the fork closes the streams and kills the child. The parent reports failures
// as exceptions, the child through standard error and its exit code.
extern char** environ;

namespace XRWTest {

namespace {

using XRW::retryOnInterrupt;
using XRW::XRWDescriptor;

// Reads errno, so call it straight after the failing call, before anything else can change the
// value.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Pipe {
    XRWDescriptor read;
    XRWDescriptor write;
};

// Both ends are close-on-exec, so the program keeps only the copies that dup2 makes, which lack
// that flag.
Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    return {XRWDescriptor(fds[0]), XRWDescriptor(fds[1])};
}

std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        result.emplace_back(*entry);
    }
    for (const std::string& change : changes) {
        // The name keeps its '=', so every change must contain one: "HOME=/x" gives "HOME=", which
        // matches "HOME=/root" but not "HOMEDIR=/y".
        const std::string name = change.substr(0, change.find('=') + 1);
        for (std::vector<std::string>::iterator it = result.begin(); it != result.end();) {
            it = it->compare(0, name.size(), name) == 0 ? result.erase(it) : it + 1;
        }
        // "HOME=" is no longer than its name, so the old entry goes and nothing replaces it.
        // Changes apply in order, so the last one for a name wins.
        if (change.size() > name.size()) {
            result.push_back(change);
        }
    }
    return result;
}

// The result points into `texts`, which must outlive it and stay unmodified. The closing null is
// the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(&text[0]);
    }
    result.push_back(nullptr);
    return result;
}

// The child's three standard streams: the ends it gets, and the ends the parent keeps (input
// to write, output and error to read). Every descriptor is owned from the moment it exists,
// so that a failure part-way closes what was made.
struct Streams {
    XRWDescriptor childIn, childOut, childErr;
    XRWDescriptor parentIn, parentOut, parentErr;
};

Streams openStreams(const ProcessOptions& options) {
    Streams streams;
    if (options.stdinFromPipe) {
        Pipe in = makePipe();
        streams.childIn = std::move(in.read);
        streams.parentIn = std::move(in.write);
    } else {
        // parentIn stays invalid on this path, which tells exchange() that there is nothing to
        // write.
        const std::string path = options.stdinFile.empty() ? "/dev/null" : options.stdinFile;
        streams.childIn = XRWDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!streams.childIn.valid()) {
            fail("open " + path);
        }
    }
    // The pipe is made even when output goes to a file. Its write end then closes with `out` on
    // return, so the parent reads end of output at once and `out` stays empty.
    Pipe out = makePipe();
    streams.parentOut = std::move(out.read);
    if (options.stdoutFile.empty()) {
        streams.childOut = std::move(out.write);
    } else {
        streams.childOut = XRWDescriptor(::open(options.stdoutFile.c_str(), O_WRONLY | O_CLOEXEC));
        if (!streams.childOut.valid()) {
            fail("open " + options.stdoutFile);
        }
    }
    if (options.stderrIsTerminal) {
        // O_NOCTTY keeps the test process from acquiring this terminal as its controlling one. The
        // slave can be opened only after grantpt and unlockpt.
        streams.parentErr = XRWDescriptor(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!streams.parentErr.valid() || ::grantpt(streams.parentErr.get()) != 0 ||
            ::unlockpt(streams.parentErr.get()) != 0) {
            fail("posix_openpt");
        }
        streams.childErr = XRWDescriptor(
            ::open(::ptsname(streams.parentErr.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!streams.childErr.valid()) {
            fail("open pty slave");
        }
    } else {
        // With stderrToStdout the child never copies this write end onto a standard stream; it
        // closes at exec and `err` stays empty.
        Pipe err = makePipe();
        streams.childErr = std::move(err.write);
        streams.parentErr = std::move(err.read);
    }
    return streams;
}

// Writes "runProcess: <what> <subject>: <reason of errno>" to standard error and exits with
// `code`. Async-signal-safe, for the child between fork and exec.
[[noreturn]] void exitReporting(int code, const char* what, const char* subject) {
    // strerror may allocate or translate, which is not allowed here; strerrordesc_np returns a
    // constant string. It is looked up before the first write, which could change errno.
    const char* reason = ::strerrordesc_np(errno);
    for (const char* part : {"runProcess: ", what, " ", subject, ": ",
                             reason != nullptr ? reason : "unknown error", "\n"}) {
        if (::write(STDERR_FILENO, part, std::strlen(part)) < 0) {
            break;
        }
    }
    ::_exit(code);
}

// The child's side: standard streams, umask, limits, working directory and user as asked,
// then the program. Only async-signal-safe calls.
[[noreturn]] void becomeChild(const Streams& streams, const ProcessOptions& options, bool drop,
                              char* const* argv, char* const* envp) {
    ::dup2(streams.childIn.get(), STDIN_FILENO);
    ::dup2(streams.childOut.get(), STDOUT_FILENO);
    ::dup2(options.stderrToStdout ? streams.childOut.get() : streams.childErr.get(), STDERR_FILENO);
    // -1 marks a stream to keep, since 0 is a real descriptor. With standard error closed, a later
    // exitReporting() cannot print, but its exit code still arrives.
    for (int fd : {options.closeStdin ? STDIN_FILENO : -1, options.closeStdout ? STDOUT_FILENO : -1,
                   options.closeStderr ? STDERR_FILENO : -1}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::umask(options.umask);
    ::signal(SIGPIPE, SIG_DFL);
    // Comes after SIGPIPE is set to default, so a SIGPIPE in this list stays ignored. Ignored
    // signals remain ignored across exec, whereas handlers would be reset.
    for (int number : options.ignoredSignals) {
        ::signal(number, SIG_IGN);
    }
    struct rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (options.fileSizeLimit != RLIM_INFINITY) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both set, so an unprivileged program cannot raise its own limit
        // again.
        struct rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
        exitReporting(127, "cannot enter", options.workingDirectory.c_str());
    }
    // The user id must go last: once it has changed, the process no longer has the right to change
    // its groups.
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
        exitReporting(126, "cannot drop privileges to", "nobody");
    }
    ::execve(argv[0], argv, envp);
    // Reached only when execve failed, as a successful one does not return. The message names
    // nobody because that user may lack access to a program that root can run.
    exitReporting(127, drop ? "cannot exec (as nobody)" : "cannot exec", argv[0]);
}

// A started child process. Dropped before wait(), it is killed and reaped, so that a test
// that fails part-way leaves no process behind.
class Child {
public:
    explicit Child(pid_t pid)
        : m_pid(pid) {}
    // A copy would make two objects kill and reap the same process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // After wait() the id is -1 and nothing is signalled. The test also matters because kill()
        // takes 0 or a negative id as a group of processes.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int ignored;
            retryOnInterrupt([&] { return ::waitpid(m_pid, &ignored, 0); });
        }
    }
    pid_t pid() const { return m_pid; }
    // Waits for the child to end; records its exit code or the signal that killed it.
    void wait(ProcessResult& result) {
        int status = 0;
        if (retryOnInterrupt([&] { return ::waitpid(m_pid, &status, 0); }) < 0) {
            fail("waitpid");
        }
        // Once reaped, the number may be given to another process, so the destructor must not use
        // it.
        m_pid = -1;
        // Just one of the two fields is set; the other keeps its default, -1 for exitCode or 0 for
        // signal.
        if (WIFEXITED(status)) {
            result.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
    }

private:
    pid_t m_pid;
};

// Writes `input` to the child and reads its output and error until both end.
void exchange(Streams& streams, const std::string& input, ProcessResult& result) {
    // Input and output take turns through poll, because pipes hold a limited amount: if the parent
    // wrote everything first, a child blocked on its own full output pipe would stop reading and
    // both would hang.
    std::size_t written = 0;
    if (streams.parentIn.valid()) {
        ::fcntl(streams.parentIn.get(), F_SETFL, O_NONBLOCK);
        // Without input the pipe closes at once, so that the child reads end of file instead of
        // waiting.
        if (input.empty()) {
            streams.parentIn.reset();
        }
    }
    char buffer[65536];
    // Pending input does not keep the loop going: a child that closes its outputs without reading
    // everything ends the exchange.
    while (streams.parentOut.valid() || streams.parentErr.valid()) {
        struct pollfd fds[3];
        XRWDescriptor* owners[3];
        int count = 0;
        // Rebuilt each round, since streams close along the way. owners[i] belongs to fds[i], and
        // closed streams are left out.
        for (auto [owner, events] : {std::pair<XRWDescriptor*, short>{&streams.parentIn, POLLOUT},
                                     {&streams.parentOut, POLLIN},
                                     {&streams.parentErr, POLLIN}}) {
            if (owner->valid()) {
                owners[count] = owner;
                fds[count++] = {owner->get(), events, 0};
            }
        }
        if (retryOnInterrupt([&] { return ::poll(fds, static_cast<nfds_t>(count), -1); }) < 0) {
            fail("poll");
        }
        for (int i = 0; i < count; ++i) {
            // Any event counts, not just the requested one: a hang-up or error must reach the read
            // or write below, which then closes the stream.
            if (fds[i].revents == 0) {
                continue;
            }
            if (owners[i] == &streams.parentIn) {
                // The descriptor is non-blocking, so a write may take only part. Of 100000 bytes,
                // a pipe that accepts 65536 leaves 34464 for later rounds.
                ssize_t put = ::write(fds[i].fd, input.data() + written, input.size() - written);
                if (put > 0) {
                    written += static_cast<std::size_t>(put);
                }
                // Closing after the last byte gives the child its end of file. An error such as
                // EPIPE, when the child has stopped reading, drops the rest without failing the
                // run.
                if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                    streams.parentIn.reset();
                }
                continue;
            }
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            std::string& sink = owners[i] == &streams.parentOut ? result.out : result.err;
            if (got > 0) {
                sink.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            // End of output; a terminal's master reports EIO once the slave is closed.
            owners[i]->reset();
        }
    }
}

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    // Copies, because execve takes non-const pointers. They are built before the fork, since the
    // child must not allocate memory.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = environmentWith(options.environment);
    std::vector<char*> argumentPointers = pointers(arguments);
    std::vector<char*> environmentPointers = pointers(environment);
    Streams streams = openStreams(options);
    const bool drop = options.dropPrivileges && ::geteuid() == 0;
    // A child that exits before reading all of its input must not kill the test with
    // SIGPIPE; the child gets the default action back before exec.
    static const bool ignoringBrokenPipes = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignoringBrokenPipes;

    pid_t pid = ::fork();
    if (pid < 0) {
        fail("fork");
    }
    if (pid == 0) {
        becomeChild(streams, options, drop, argumentPointers.data(), environmentPointers.data());
    }
    // From here on a throw, also one from onStart, kills and reaps the child. Being declared after
    // `streams`, it is destroyed before them.
    Child child(pid);
    // The child's ends are its own now; the parent sees end of output once the child is done.
    streams.childIn.reset();
    streams.childOut.reset();
    streams.childErr.reset();
    if (options.onStart) {
        options.onStart(child.pid());
    }
    ProcessResult result;
    // Must come before wait(): a child blocked on a full output pipe would never exit.
    exchange(streams, options.stdinData, result);
    child.wait(result);
    return result;
}

ScratchDirectory::ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xrw-examples-XXXXXX";
    // mkdtemp replaces the X's in place and creates the directory with mode 0700; the chmod below
    // lets a child running as nobody enter it.
    if (::mkdtemp(&pattern[0]) == nullptr) {
        fail("mkdtemp");
    }
    m_path = pattern;
    ::chmod(m_path.c_str(), 0755);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::recursive_directory_iterator(m_path, ignored)) {
        // The loop body runs before the iterator descends, so a locked directory is opened up in
        // time. Symbolic links are skipped because chmod would follow them out of the tree.
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            ::chmod(entry.path().c_str(), 0755);
        }
    }
    ::chmod(m_path.c_str(), 0755);
    std::filesystem::remove_all(m_path, ignored);
}

std::set<std::string> ScratchDirectory::entriesOf(const std::string& path) {
    std::set<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        fail("opendir " + path);
    }
    while (struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    ::closedir(dir);
    return names;
}

std::string ScratchDirectory::shortOfSpace(std::uint64_t bytes) const {
    struct statvfs status;
    if (::statvfs(m_path.c_str(), &status) != 0) {
        return "cannot tell the free space of " + m_path + ": " + std::strerror(errno);
    }
    // f_bavail counts units of f_frsize; widening first keeps the product in 64 bits.
    const std::uint64_t free = static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
    if (free >= bytes) {
        return std::string();
    }
    // The need is rounded up and the free space down, so a small shortfall still shows: 1048576
    // bytes wanted with 1048575 free reads 1 MiB against 0 MiB.
    return "needs " + std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB free under " + m_path +
           ", which has " + std::to_string(free >> 20) + " MiB; set TMPDIR to a larger file system";
}

std::string patternBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // An xorshift generator stuck at zero yields only zeros; adding 1 gives seed 0 a non-zero
    // start. For one seed, a shorter result is a prefix of a longer one.
    std::uint64_t state = 0x9e3779b97f4a7c15ULL * (seed + 1);
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Replaces existing content. The umask trims the mode given to open, and an existing file keeps
// its old one, so fchmod sets the exact bits afterwards.
void writeFile(const std::string& path, const std::string& content, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        fail("create " + path);
    }
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t put = ::write(fd, content.data() + done, content.size() - done);
        if (put <= 0) {
            ::close(fd);
            fail("write " + path);
        }
        done += static_cast<std::size_t>(put);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream content;
    // An empty file sets the failure flag on `content`, but str() still returns an empty string.
    content << in.rdbuf();
    return content.str();
}

bool exists(const std::string& path) {
    struct stat status;
    // lstat does not follow links, so a dangling symbolic link exists here, while permissions()
    // returns -1 for it.
    return ::lstat(path.c_str(), &status) == 0;
}

int permissions(const std::string& path) {
    struct stat status;
    // The mask drops the file type and keeps setuid, setgid and sticky bits: 0100644 becomes 0644.
    return ::stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

} // namespace XRWTest
