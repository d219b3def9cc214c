// SPDX-License-Identifier: Apache-2.0
// Test helpers for the agent: an xrw-agent process with its standard error captured, and
// agent configuration files over the test PKI.
#pragma once

#include "tests/tls/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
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
            if (!netns.empty()) {
                int space = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
                if (space < 0 || ::setns(space, CLONE_NEWNET) != 0) {
                    ::_exit(126);
                }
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

// Writes a configuration for agent `name` of `pki` that allows `allowed` (EID texts), loads
// modules from `modules`, listens on 127.0.0.1 (ports chosen by the system), plus `extra`
// lines; returns its path (in the PKI directory, named after `tag`).
std::string writeAgentConfig(const TestPki& pki, const std::string& name, const std::string& tag,
                             const std::string& allowed, const std::string& modules,
                             const std::string& extra = "");

} // namespace XRWTest
