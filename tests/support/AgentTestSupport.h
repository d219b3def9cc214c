// SPDX-License-Identifier: Apache-2.0
// Test helpers for the agent: an xrw-agent process with its standard error captured (for tests
// that define XRW_AGENT_BINARY), agent configuration files and credentials over the test PKI,
// and a suite fixture holding one PKI.
#pragma once

#include "tests/support/TlsTestSupport.h"

#include "xrw/agent/client/XRWAgentCredentials.h"
#include "xrw/runtime/XRWConfigurationStore.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Skips the calling test under ThreadSanitizer: gRPC, Abseil and protobuf from Debian are not
// built with it, and it then reports races inside their own synchronisation (the TLS pipe's
// own tests run under it).
#if defined(XRW_SANITIZE_THREAD)
#define XRW_SKIP_WHERE_GRPC_CANNOT_RUN()                                                           \
    GTEST_SKIP() << "gRPC, Abseil and protobuf from Debian are not built with ThreadSanitizer, "   \
                    "which then reports races inside their own synchronisation"
#else
#define XRW_SKIP_WHERE_GRPC_CANNOT_RUN() static_cast<void>(0)
#endif

namespace XRWTest {

// Moves the calling thread into the network namespace at `path` (/run/netns/NAME); false
// when it cannot be opened or entered. Safe between fork and exec.
inline bool enterNetworkNamespace(const std::string& path) {
    int space = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = space >= 0 && ::setns(space, CLONE_NEWNET) == 0;
    if (space >= 0) {
        ::close(space);
    }
    return entered;
}

#if defined(XRW_AGENT_BINARY)
// One xrw-agent process with its standard error read through a pipe.
class AgentProcess {
    using Clock = std::chrono::steady_clock;

public:
    // `netns`: the path of a network namespace (/run/netns/NAME) the agent runs in, or empty
    // for this process's own; `extra`: arguments after --config FILE (such as --check).
    explicit AgentProcess(const std::string& config, const std::string& netns = "",
                          const std::vector<std::string>& extra = {}) {
        std::vector<const char*> argv{XRW_AGENT_BINARY, "--config", config.c_str()};
        for (const std::string& argument : extra) {
            argv.push_back(argument.c_str());
        }
        argv.push_back(nullptr);
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            // The agent ends with the test, also when the test is killed.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (!netns.empty() && !enterNetworkNamespace(netns)) {
                ::_exit(126);
            }
            ::dup2(err[1], 2);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execv(XRW_AGENT_BINARY, const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        ::close(err[1]);
        m_err = err[0];
    }
    ~AgentProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_err >= 0) {
            ::close(m_err);
        }
    }

    // Reads standard error until `needle` shows, the stream ends or `timeout` passes.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (m_text.find(needle) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) {
                return false;
            }
        }
        return true;
    }

    // The port of the "Listening on ADDRESS:PORT" line, or 0.
    std::uint16_t port() const {
        std::size_t at = m_text.find("Listening on ");
        if (at == std::string::npos) {
            return 0;
        }
        std::size_t colon = m_text.find(':', at + 13);
        return static_cast<std::uint16_t>(std::atoi(m_text.c_str() + colon + 1));
    }

    // Sends `signal` and waits up to `timeout` for the exit; the exit code, -2 when killed
    // by a signal, or -1 when it did not end in time.
    int stop(int signal, std::chrono::milliseconds timeout) {
        ::kill(m_pid, signal);
        return waitExit(timeout);
    }

    int waitExit(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_pid = -1;
                while (readSome(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            readSome(20);
        }
        return -1;
    }

    // The port of the "(data on port PORT)" part of that line, or 0.
    std::uint16_t dataPort() const {
        std::size_t at = m_text.find("(data on port ");
        return at == std::string::npos
                   ? 0
                   : static_cast<std::uint16_t>(std::atoi(m_text.c_str() + at + 14));
    }

    // Reads standard error for `wait` and returns how often `needle` shows in all of it.
    std::size_t count(const std::string& needle, std::chrono::milliseconds wait) {
        auto deadline = Clock::now() + wait;
        while (Clock::now() < deadline && readSome(20)) {
        }
        std::size_t found = 0;
        for (std::size_t at = m_text.find(needle); at != std::string::npos;
             at = m_text.find(needle, at + needle.size())) {
            ++found;
        }
        return found;
    }

    const std::string& text() const { return m_text; }
    pid_t pid() const { return m_pid; }

private:
    bool readSome(int waitMs) {
        pollfd watch{m_err, POLLIN, 0};
        if (::poll(&watch, 1, waitMs) <= 0) {
            return waitMs > 0;
        }
        char buffer[4096];
        ssize_t got = ::read(m_err, buffer, sizeof buffer);
        if (got <= 0) {
            return false;
        }
        m_text.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    pid_t m_pid = -1;
    int m_err = -1;
    std::string m_text;
};

#endif

// Writes a configuration for agent `name` of `pki` that allows `allowed` (EID texts), loads
// modules from `modules`, listens on 127.0.0.1 (ports chosen by the system), plus `extra`
// lines; returns its path (in the PKI directory, named after `tag`).
std::string writeAgentConfig(const TestPki& pki, const std::string& name, const std::string& tag,
                             const std::string& allowed, const std::string& modules,
                             const std::string& extra = "");

// A configuration store for this process as host `name` of `pki`: its EID and its TLS files,
// trusting the test CA; no mappings.
XRW::XRWConfigurationStore hostStore(const TestPki& pki, const std::string& name);

// The EID texts of `names` in `pki`, separated by spaces, as an allow list takes them.
std::string eidList(const TestPki& pki, std::initializer_list<const char*> names);

// Loads the credentials of `name` (its certificate and key, trusting the test CA) into `into`;
// the failure carries the reason.
::testing::AssertionResult loadCredentials(const TestPki& pki, const std::string& name,
                                           XRW::XRWAgentCredentials& into);

// The credentials of `name`, for use in an expression: a load that fails fails the test.
XRW::XRWAgentCredentials credentialsOf(const TestPki& pki, const std::string& name);

// The bytes this process has read through system calls (/proc/self/io's rchar): a haul whose
// bytes pass through this process raises it by at least their size.
std::uint64_t bytesReadByThisProcess();

// A test suite whose tests share one PKI, made before the first test and removed after the
// last, and write agent configurations into it under names no two of them share.
class AgentSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new TestPki(); }
    static void TearDownTestSuite();

    // Makes the PKI's "modules" directory, holding a copy of the module `module` named `as`,
    // and makes it the directory the suite's agents load modules from; false without a PKI.
    static bool makeModuleDirectory(const std::string& module, const std::string& as);

    // writeAgentConfig() for agent `name` loading the suite's modules: those of
    // makeModuleDirectory(), or else the PKI directory's, which holds none.
    static std::string agentConfig(const std::string& name, const std::string& allowed,
                                   const std::string& extra = "");

    static TestPki* pki;

private:
    static std::string modules;
    static int configs;
};

} // namespace XRWTest
