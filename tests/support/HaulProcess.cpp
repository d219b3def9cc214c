// SPDX-License-Identifier: Apache-2.0
#include "tests/support/HaulProcess.h"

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
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace XRWTest {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

void makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
}

std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        result.emplace_back(*entry);
    }
    for (const std::string& change : changes) {
        const std::string name = change.substr(0, change.find('=') + 1);
        for (std::vector<std::string>::iterator it = result.begin(); it != result.end();) {
            it = it->compare(0, name.size(), name) == 0 ? result.erase(it) : it + 1;
        }
        if (change.size() > name.size()) {
            result.push_back(change);
        }
    }
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) {
        result.push_back(&text[0]);
    }
    result.push_back(nullptr);
    return result;
}

} // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = environmentWith(options.environment);
    std::vector<char*> argumentPointers = pointers(arguments);
    std::vector<char*> environmentPointers = pointers(environment);

    int inPipe[2] = {-1, -1};
    int outPipe[2];
    int errPipe[2] = {-1, -1};
    int terminalMaster = -1;
    int terminalSlave = -1;
    int inputFile = -1;
    if (options.stdinFromPipe) {
        makePipe(inPipe);
    } else {
        inputFile = ::open(options.stdinFile.empty() ? "/dev/null" : options.stdinFile.c_str(),
                           O_RDONLY | O_CLOEXEC);
        if (inputFile < 0) {
            fail("open " + options.stdinFile);
        }
    }
    makePipe(outPipe);
    int outputFile = -1;
    if (!options.stdoutFile.empty()) {
        outputFile = ::open(options.stdoutFile.c_str(), O_WRONLY | O_CLOEXEC);
        if (outputFile < 0) {
            fail("open " + options.stdoutFile);
        }
    }
    if (options.stderrIsTerminal) {
        terminalMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminalMaster < 0 || ::grantpt(terminalMaster) != 0 ||
            ::unlockpt(terminalMaster) != 0) {
            fail("posix_openpt");
        }
        terminalSlave = ::open(::ptsname(terminalMaster), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminalSlave < 0) {
            fail("open pty slave");
        }
    } else {
        makePipe(errPipe);
    }
    const bool drop = options.dropPrivileges && ::geteuid() == 0;
    // A child that exits before reading all of its input must not kill the test with
    // SIGPIPE; the child gets the default action back before exec.
    static const bool ignoringBrokenPipes = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignoringBrokenPipes;

    pid_t child = ::fork();
    if (child < 0) {
        fail("fork");
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::dup2(options.stdinFromPipe ? inPipe[0] : inputFile, STDIN_FILENO);
        ::dup2(outputFile >= 0 ? outputFile : outPipe[1], STDOUT_FILENO);
        ::dup2(options.stderrToStdout     ? outPipe[1]
               : options.stderrIsTerminal ? terminalSlave
                                          : errPipe[1],
               STDERR_FILENO);
        for (int fd :
             {options.closeStdin ? STDIN_FILENO : -1, options.closeStdout ? STDOUT_FILENO : -1,
              options.closeStderr ? STDERR_FILENO : -1}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        ::umask(options.umask);
        ::signal(SIGPIPE, SIG_DFL);
        for (int number : options.ignoredSignals) {
            ::signal(number, SIG_IGN);
        }
        struct rlimit noCore = {0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (options.fileSizeLimit != RLIM_INFINITY) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (drop &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(126);
        }
        ::execve(argumentPointers[0], argumentPointers.data(), environmentPointers.data());
        ::_exit(127);
    }
    if (options.onStart) {
        options.onStart(child);
    }
    if (options.stdinFromPipe) {
        ::close(inPipe[0]);
    } else {
        ::close(inputFile);
    }
    ::close(outPipe[1]);
    if (outputFile >= 0) {
        ::close(outputFile);
    }
    if (options.stderrIsTerminal) {
        ::close(terminalSlave);
    } else {
        ::close(errPipe[1]);
    }

    ProcessResult result;
    int inFd = options.stdinFromPipe ? inPipe[1] : -1;
    int outFd = outPipe[0];
    int errFd = options.stderrIsTerminal ? terminalMaster : errPipe[0];
    std::size_t written = 0;
    if (inFd >= 0) {
        ::fcntl(inFd, F_SETFL, O_NONBLOCK);
        if (options.stdinData.empty()) {
            ::close(inFd);
            inFd = -1;
        }
    }
    char buffer[65536];
    while (outFd >= 0 || errFd >= 0) {
        struct pollfd fds[3];
        int count = 0;
        if (inFd >= 0) {
            fds[count++] = {inFd, POLLOUT, 0};
        }
        if (outFd >= 0) {
            fds[count++] = {outFd, POLLIN, 0};
        }
        if (errFd >= 0) {
            fds[count++] = {errFd, POLLIN, 0};
        }
        if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            if (fds[i].fd == inFd) {
                ssize_t put = ::write(inFd, options.stdinData.data() + written,
                                      options.stdinData.size() - written);
                if (put > 0) {
                    written += static_cast<std::size_t>(put);
                }
                if ((put < 0 && errno != EAGAIN && errno != EINTR) ||
                    written == options.stdinData.size()) {
                    ::close(inFd);
                    inFd = -1;
                }
                continue;
            }
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            std::string& sink = fds[i].fd == outFd ? result.out : result.err;
            if (got > 0) {
                sink.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            // End of output; a terminal's master reports EIO once the slave is closed.
            ::close(fds[i].fd);
            (fds[i].fd == outFd ? outFd : errFd) = -1;
        }
    }
    if (inFd >= 0) {
        ::close(inFd);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            fail("waitpid");
        }
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ScratchDirectory::ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xrw-examples-XXXXXX";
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

std::string patternBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15ULL * (seed + 1);
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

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
    content << in.rdbuf();
    return content.str();
}

bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

int permissions(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

} // namespace XRWTest
