// SPDX-License-Identifier: Apache-2.0
// The xrw-agent daemon as a real process: it answers an allowed peer, refuses every other
// one during the TLS handshake, refuses to start on a bad configuration, stops cleanly on
// SIGTERM and SIGINT, and a request to an agent that was killed fails within its deadline.
#include "tests/support/AgentTestSupport.h"
#include "tests/support/TlsTestSupport.h"

#include "xrw/agent/client/XRWAgentClient.h"
#include "xrw/agent/client/XRWAgentCredentials.h"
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
using XRWTest::AgentProcess;
using XRWTest::credentialsOf;

// Starts real agent processes with agent-b's identity and sends them describe requests under
// different credentials. Tests that need a running agent wait for its "Listening on" output before
// they use its port, while the bad configuration test expects that text never to appear. The
// agent's output serves both as the signal to go on and as evidence, and its exit result shows how
// it ended. Time limits around the failing requests catch a client that hangs.
class AgentDaemon : public XRWTest::AgentSuite {
protected:
    void SetUp() override {
        XRW_SKIP_WHERE_GRPC_CANNOT_RUN();
        // A fatal failure in SetUp keeps the test body from running, so the tests use pki without
        // checking it again.
        ASSERT_TRUE(pki->ok());
    }
};

TEST_F(AgentDaemon, AnswersAnAllowedPeerAndStopsCleanlyOnSigterm) {
    AgentProcess agent(agentConfig("agent-b", pki->eid("agent-a").toString()));
    ASSERT_TRUE(agent.waitFor("Listening on", std::chrono::seconds(20))) << agent.text();
    ASSERT_NE(0, agent.port());
    // Both sides check identity: agent-a is on the agent's allow list, and the client expects the
    // EID that agent-b's certificate carries.
    XRW::XRWAgentClient client(credentialsOf(*pki, "agent-a"), "127.0.0.1", agent.port(),
                               pki->eid("agent-b"));
    XRW::XRWAgentDescription described;
    ASSERT_EQ(0, client.describe(described, std::chrono::seconds(10))) << XRW::getErrorMessage();
    EXPECT_EQ(pki->eid("agent-b"), described.eid);
    EXPECT_FALSE(described.version.empty());
    // The expected result is 0, against -2 after SIGKILL in the last test; the "Stopped" text then
    // shows that the agent reached its own shutdown.
    EXPECT_EQ(0, agent.stop(SIGTERM, std::chrono::seconds(15))) << agent.text();
    EXPECT_NE(std::string::npos, agent.text().find("Stopped")) << agent.text();
}

// Each peer that is not the one expected is refused; the agent keeps serving the others.
TEST_F(AgentDaemon, RefusesEveryPeerThatIsNotAllowedOrNotTheOneExpected) {
    // The expired and foreign EIDs are allowed on purpose, so the list cannot be what refuses
    // them. The list also mixes a comma and a space as separators.
    AgentProcess agent(agentConfig("agent-b", pki->eid("agent-a").toString() + "," +
                                                  pki->eid("expired").toString() + " " +
                                                  pki->eid("foreign").toString()));
    ASSERT_TRUE(agent.waitFor("Listening on", std::chrono::seconds(20))) << agent.text();
    struct Case {
        const char* name;
        const char* client;   // the certificate the client presents
        const char* expected; // the EID the client expects of the agent
    };
    // Each row breaks one condition. In the last one agent-a is allowed, but the client expects
    // agent-c and reaches agent-b, so the mismatch is on the client's side.
    const Case cases[] = {
        {"client certificate from another CA (its EID allowed)", "foreign", "agent-b"},
        {"expired client certificate (its EID allowed)", "expired", "agent-b"},
        {"client not on the allow list", "agent-c", "agent-b"},
        {"agent is not the EID the client expects", "agent-a", "agent-c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XRW::XRWAgentCredentials presented;
        // The expired certificate is loaded as it is: refusing it is the agent's job.
        ASSERT_TRUE(XRWTest::loadCredentials(*pki, c.client, presented));
        XRW::XRWAgentClient client(presented, "127.0.0.1", agent.port(), pki->eid(c.expected));
        XRW::XRWAgentDescription described;
        auto started = Clock::now();
        EXPECT_NE(0, client.describe(described, std::chrono::seconds(5)));
        // The request has a 5 s deadline; the extra 3 s allow for a slow machine.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(8));
        // All four rows expect the same text: the client reports a refused handshake as an agent
        // that did not answer.
        EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "did not answer"))
            << XRW::getErrorMessage();
    }
    XRW::XRWAgentClient allowed(credentialsOf(*pki, "agent-a"), "127.0.0.1", agent.port(),
                                pki->eid("agent-b"));
    XRW::XRWAgentDescription described;
    EXPECT_EQ(0, allowed.describe(described, std::chrono::seconds(10))) << XRW::getErrorMessage();
    // SIGINT here and SIGTERM in the first test cover both stop signals.
    EXPECT_EQ(0, agent.stop(SIGINT, std::chrono::seconds(15))) << agent.text();
}

// Each row adds its lines to an otherwise valid configuration, then expects exit code 1, an output
// that names the setting or file at fault, and no "Listening on". A row that sets a key the base
// configuration already has relies on the later line taking effect.
TEST_F(AgentDaemon, RefusesToStartOnABadConfiguration) {
    struct Case {
        const char* name;
        const char* extra; // lines after agent-b's own configuration
        const char* error;
    };
    // The first row changes certificate and key together, so the pair still matches and only the
    // EID is wrong. Port 70000 is above the TCP maximum of 65535.
    const Case cases[] = {
        {"certificate names another EID",
         "/system/tls/certificate = PKI/agent-c.crt\n/system/tls/key = PKI/agent-c.key\n",
         "The certificate names EID"},
        {"allow list with a non-EID", "/system/agent/allow = agent-a\n", "/system/agent/allow"},
        {"port out of range", "/system/agent/port = 70000\n", "/system/agent/port"},
        {"limit out of range", "/system/agent/max_hauls = 0\n", "/system/agent/max_hauls"},
        {"missing key file", "/system/tls/key = PKI/none.key\n", "none.key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string extra = c.extra;
        // Replaces each PKI placeholder with the scratch directory; the first row has two. The
        // search restarts at the front every time, and the lower-case pki that ends the directory
        // does not match.
        for (std::size_t at; (at = extra.find("PKI")) != std::string::npos;) {
            extra.replace(at, 3, pki->dir());
        }
        AgentProcess agent(agentConfig("agent-b", pki->eid("agent-a").toString(), extra));
        // No signal is sent: the agent has to end by itself.
        EXPECT_EQ(1, agent.waitExit(std::chrono::seconds(15))) << agent.text();
        EXPECT_NE(std::string::npos, agent.text().find(c.error)) << agent.text();
        EXPECT_EQ(std::string::npos, agent.text().find("Listening on"));
    }
}

TEST_F(AgentDaemon, RequestToAKilledAgentFailsWithinItsDeadline) {
    auto agent =
        std::make_unique<AgentProcess>(agentConfig("agent-b", pki->eid("agent-a").toString()));
    ASSERT_TRUE(agent->waitFor("Listening on", std::chrono::seconds(20))) << agent->text();
    std::uint16_t port = agent->port();
    XRW::XRWAgentClient client(credentialsOf(*pki, "agent-a"), "127.0.0.1", port,
                               pki->eid("agent-b"));
    XRW::XRWAgentDescription described;
    // This request must succeed first, so that the later failure comes from losing an agent that
    // had answered, not from one never reached.
    ASSERT_EQ(0, client.describe(described, std::chrono::seconds(10))) << XRW::getErrorMessage();
    // SIGKILL cannot be caught, so the agent gets no chance to shut down in order.
    EXPECT_EQ(-2, agent->stop(SIGKILL, std::chrono::seconds(10)));
    // Timing starts after the kill, so waiting for the process to end does not count. The 2 s
    // deadline plus 2 s of slack gives the 4 s limit.
    auto started = Clock::now();
    EXPECT_NE(0, client.describe(described, std::chrono::seconds(2)));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
}

} // namespace
