// SPDX-License-Identifier: Apache-2.0
// The xrw-agent daemon as a real process: it answers an allowed peer, refuses every other
// one during the TLS handshake, refuses to start on a bad configuration, stops cleanly on
// SIGTERM and SIGINT, and a request to an agent that was killed fails within its deadline.
#include "tests/tls/TlsTestSupport.h"

#include "xrw/agent/XRWAgentClient.h"
#include "xrw/agent/XRWAgentCredentials.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using XRWTest::TestPki;

// One xrw-agent process with its standard error read through a pipe.
class AgentProcess {
public:
    explicit AgentProcess(const std::string& config) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(err[1], 2);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::execl(XRW_AGENT_BINARY, XRW_AGENT_BINARY, "--config", config.c_str(),
                    static_cast<char*>(nullptr));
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

class AgentDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new TestPki(); }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override {
#if defined(XRW_SANITIZE_THREAD)
        GTEST_SKIP() << "gRPC, Abseil and protobuf from Debian are not built with "
                        "ThreadSanitizer, which then reports races inside their own "
                        "synchronisation; the TLS pipe's own tests run under it";
#endif
        ASSERT_TRUE(pki->ok());
    }

    // A configuration for agent `name` that allows `allowed` (EID texts), plus `extra` lines.
    std::string config(const std::string& name, const std::string& allowed,
                       const std::string& extra = "") {
        std::string path = pki->file(name + "-" + std::to_string(++m_configs) + ".conf");
        std::ofstream out(path);
        out << "/system/agent/eid = " << pki->eid(name).toString() << "\n"
            << "/system/agent/listen = 127.0.0.1\n"
            << "/system/agent/port = 0\n"
            << "/system/agent/allow = " << allowed << "\n"
            << "/system/agent/modules = " << pki->dir() << "\n"
            << "/system/tls/certificate = " << pki->file(name + ".crt") << "\n"
            << "/system/tls/key = " << pki->file(name + ".key") << "\n"
            << "/system/tls/ca = " << pki->file("ca.crt") << "\n"
            << extra;
        return path;
    }

    XRW::XRWAgentCredentials credentials(const std::string& name) {
        XRW::XRWAgentCredentials made;
        std::string error;
        EXPECT_TRUE(made.load(pki->file(name + ".crt"), pki->file(name + ".key"),
                              pki->file("ca.crt"), &error))
            << error;
        return made;
    }

    static TestPki* pki;
    int m_configs = 0;
};

TestPki* AgentDaemon::pki = nullptr;

TEST_F(AgentDaemon, AnswersAnAllowedPeerAndStopsCleanlyOnSigterm) {
    AgentProcess agent(config("agent-b", pki->eid("agent-a").toString()));
    ASSERT_TRUE(agent.waitFor("Listening on", std::chrono::seconds(20))) << agent.text();
    ASSERT_NE(0, agent.port());
    XRW::XRWAgentClient client(credentials("agent-a"), "127.0.0.1", agent.port(),
                               pki->eid("agent-b"));
    XRW::XRWAgentDescription described;
    ASSERT_EQ(0, client.describe(described, std::chrono::seconds(10))) << XRW::getErrorMessage();
    EXPECT_EQ(pki->eid("agent-b"), described.eid);
    EXPECT_FALSE(described.version.empty());
    EXPECT_EQ(0, agent.stop(SIGTERM, std::chrono::seconds(15))) << agent.text();
    EXPECT_NE(std::string::npos, agent.text().find("Stopped")) << agent.text();
}

// Each peer that is not the one expected is refused; the agent keeps serving the others.
TEST_F(AgentDaemon, RefusesEveryPeerThatIsNotAllowedOrNotTheOneExpected) {
    AgentProcess agent(config("agent-b", pki->eid("agent-a").toString() + "," +
                                             pki->eid("expired").toString() + " " +
                                             pki->eid("foreign").toString()));
    ASSERT_TRUE(agent.waitFor("Listening on", std::chrono::seconds(20))) << agent.text();
    struct Case {
        const char* name;
        const char* client;   // the certificate the client presents
        const char* expected; // the EID the client expects of the agent
    };
    const Case cases[] = {
        {"client certificate from another CA (its EID allowed)", "foreign", "agent-b"},
        {"expired client certificate (its EID allowed)", "expired", "agent-b"},
        {"client not on the allow list", "agent-c", "agent-b"},
        {"agent is not the EID the client expects", "agent-a", "agent-c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XRW::XRWAgentCredentials presented;
        std::string error;
        // The expired certificate is loaded as it is: refusing it is the agent's job.
        ASSERT_TRUE(presented.load(pki->file(std::string(c.client) + ".crt"),
                                   pki->file(std::string(c.client) + ".key"), pki->file("ca.crt"),
                                   &error))
            << error;
        XRW::XRWAgentClient client(presented, "127.0.0.1", agent.port(), pki->eid(c.expected));
        XRW::XRWAgentDescription described;
        auto started = Clock::now();
        EXPECT_NE(0, client.describe(described, std::chrono::seconds(5)));
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
        EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "did not answer"))
            << XRW::getErrorMessage();
    }
    XRW::XRWAgentClient allowed(credentials("agent-a"), "127.0.0.1", agent.port(),
                                pki->eid("agent-b"));
    XRW::XRWAgentDescription described;
    EXPECT_EQ(0, allowed.describe(described, std::chrono::seconds(10))) << XRW::getErrorMessage();
    EXPECT_EQ(0, agent.stop(SIGINT, std::chrono::seconds(15))) << agent.text();
}

TEST_F(AgentDaemon, RefusesToStartOnABadConfiguration) {
    struct Case {
        const char* name;
        const char* agent;
        const char* extra;
        const char* error;
    };
    const Case cases[] = {
        {"certificate names another EID", "agent-b",
         "/system/tls/certificate = PKI/agent-c.crt\n/system/tls/key = PKI/agent-c.key\n",
         "The certificate names EID"},
        {"allow list with a non-EID", "agent-b", "/system/agent/allow = agent-a\n",
         "/system/agent/allow"},
        {"port out of range", "agent-b", "/system/agent/port = 70000\n", "/system/agent/port"},
        {"limit out of range", "agent-b", "/system/agent/max_hauls = 0\n",
         "/system/agent/max_hauls"},
        {"missing key file", "agent-b", "/system/tls/key = PKI/none.key\n", "none.key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string extra = c.extra;
        for (std::size_t at; (at = extra.find("PKI")) != std::string::npos;) {
            extra.replace(at, 3, pki->dir());
        }
        AgentProcess agent(config(c.agent, pki->eid("agent-a").toString(), extra));
        EXPECT_EQ(1, agent.waitExit(std::chrono::seconds(15))) << agent.text();
        EXPECT_NE(std::string::npos, agent.text().find(c.error)) << agent.text();
        EXPECT_EQ(std::string::npos, agent.text().find("Listening on"));
    }
}

TEST_F(AgentDaemon, RequestToAKilledAgentFailsWithinItsDeadline) {
    auto agent = std::make_unique<AgentProcess>(config("agent-b", pki->eid("agent-a").toString()));
    ASSERT_TRUE(agent->waitFor("Listening on", std::chrono::seconds(20))) << agent->text();
    std::uint16_t port = agent->port();
    XRW::XRWAgentClient client(credentials("agent-a"), "127.0.0.1", port, pki->eid("agent-b"));
    XRW::XRWAgentDescription described;
    ASSERT_EQ(0, client.describe(described, std::chrono::seconds(10))) << XRW::getErrorMessage();
    EXPECT_EQ(-2, agent->stop(SIGKILL, std::chrono::seconds(10)));
    auto started = Clock::now();
    EXPECT_NE(0, client.describe(described, std::chrono::seconds(2)));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
}

} // namespace
