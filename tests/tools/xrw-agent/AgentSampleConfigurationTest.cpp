// SPDX-License-Identifier: Apache-2.0
// The sample configuration shipped with the agent (tools/xrw-agent/agent.conf): it states the
// agent's own defaults and refuses every peer, it never starts an agent as shipped, and with
// this host's EID, certificates and peers filled into its lines it runs one.
#include "tests/support/AgentTestSupport.h"
#include "tests/support/TlsTestSupport.h"

#include "xrw/agent/client/XRWAgentClient.h"
#include "xrw/agent/client/XRWAgentCredentials.h"
#include "xrw/agent/server/XRWAgentSettings.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using XRWTest::AgentProcess;

std::string readSample() {
    std::ifstream in(XRW_AGENT_SAMPLE_CONFIG);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class AgentSampleConfiguration : public XRWTest::AgentSuite {
protected:
    void SetUp() override {
        ASSERT_TRUE(pki->ok());
        m_sample = readSample();
        ASSERT_FALSE(m_sample.empty()) << "cannot read " << XRW_AGENT_SAMPLE_CONFIG;
    }
    void TearDown() override { XRW::XRWConfigurationStore::clear(); }

    // The sample with the value of each KEY = VALUE line of `values` replaced, written into
    // the PKI directory; fails the test when the sample has no such line.
    std::string filled(const std::map<std::string, std::string>& values, const std::string& tag) {
        std::istringstream lines(m_sample);
        std::ostringstream out;
        std::map<std::string, bool> found;
        for (std::string line; std::getline(lines, line);) {
            std::size_t equals = line.find('=');
            if (line.empty() || line[0] == '#' || equals == std::string::npos) {
                out << line << "\n";
                continue;
            }
            std::string key = line.substr(0, line.find_last_not_of(' ', equals - 1) + 1);
            auto value = values.find(key);
            if (value == values.end()) {
                out << line << "\n";
            } else {
                out << key << " = " << value->second << "\n";
                found[key] = true;
            }
        }
        for (const auto& value : values) {
            EXPECT_TRUE(found[value.first]) << "the sample has no line for " << value.first;
        }
        std::string path = pki->file("sample-" + tag + ".conf");
        std::ofstream(path) << out.str();
        return path;
    }

    // The sample for agent-b, allowing agent-a, on ports the system picks and loading no
    // module.
    std::string filledForAgentB() {
        std::string modules = pki->file("no-modules");
        std::filesystem::create_directories(modules);
        std::string path = filled({{"/system/agent/eid", pki->eid("agent-b").toString()},
                                   {"/system/agent/port", "0"},
                                   {"/system/agent/data_port", "0"},
                                   {"/system/agent/allow", pki->eid("agent-a").toString()},
                                   {"/system/tls/certificate", pki->file("agent-b.crt")},
                                   {"/system/tls/key", pki->file("agent-b.key")},
                                   {"/system/tls/ca", pki->file("ca.crt")}},
                                  "agent-b");
        std::ofstream(path, std::ios::app) << "/system/agent/modules = " << modules << "\n";
        return path;
    }

    std::string m_sample;
};

// What the sample says is what the agent does without it: the same defaults, no peer
// allowed, the installation's module search path; and it carries no key or certificate.
TEST_F(AgentSampleConfiguration, StatesTheAgentsDefaultsAndAllowsNoPeer) {
    XRW::XRWConfigurationStore store;
    std::string error;
    ASSERT_EQ(0, XRW::XRWConfigurationStore::parse(m_sample, store, error)) << error;
    XRW::XRWConfigurationStore::install(store);
    XRW::XRWAgentSettings sample;
    ASSERT_TRUE(sample.read(&error)) << error;
    const XRW::XRWAgentSettings defaults;
    EXPECT_EQ(defaults.listen, sample.listen);
    EXPECT_EQ(defaults.maxHauls, sample.maxHauls);
    EXPECT_EQ(defaults.maxConnectionsPerPeer, sample.maxConnectionsPerPeer);
    EXPECT_EQ(defaults.idleTimeout, sample.idleTimeout);
    EXPECT_TRUE(sample.allowed.empty());
    EXPECT_TRUE(sample.moduleDirectories.empty());
    EXPECT_EQ(std::string::npos, m_sample.find("-----BEGIN"));
}

// As shipped, the sample names certificate files that an administrator makes; the agent
// refuses to start on it and says which file it lacks.
TEST_F(AgentSampleConfiguration, NeverStartsAnAgentAsShipped) {
    XRW_SKIP_WHERE_GRPC_CANNOT_RUN();
    if (std::filesystem::exists("/etc/xrw/agent.crt")) {
        GTEST_SKIP() << "/etc/xrw/agent.crt exists on this machine; the sample would find it";
    }
    std::string path = pki->file("sample-as-shipped.conf");
    std::ofstream(path) << m_sample;
    for (bool check : {true, false}) {
        SCOPED_TRACE(check ? "--check" : "run");
        AgentProcess agent(
            path, "", check ? std::vector<std::string>{"--check"} : std::vector<std::string>{});
        EXPECT_EQ(1, agent.waitExit(std::chrono::seconds(15))) << agent.text();
        EXPECT_NE(std::string::npos, agent.text().find("/etc/xrw/agent.crt")) << agent.text();
        EXPECT_EQ(std::string::npos, agent.text().find("Listening on")) << agent.text();
    }
}

// Filled in, the sample passes --check (the unit's ExecStartPre) and runs an agent that
// answers the peer it allows and stops with status 0 on SIGTERM.
TEST_F(AgentSampleConfiguration, RunsAnAgentOnceFilledIn) {
    XRW_SKIP_WHERE_GRPC_CANNOT_RUN();
    std::string path = filledForAgentB();
    {
        AgentProcess check(path, "", {"--check"});
        EXPECT_EQ(0, check.waitExit(std::chrono::seconds(15))) << check.text();
        EXPECT_NE(std::string::npos, check.text().find("is valid")) << check.text();
    }
    AgentProcess agent(path);
    ASSERT_TRUE(agent.waitFor("Listening on", std::chrono::seconds(20))) << agent.text();
    XRW::XRWAgentCredentials credentials;
    ASSERT_TRUE(XRWTest::loadCredentials(*pki, "agent-a", credentials));
    XRW::XRWAgentClient client(credentials, "127.0.0.1", agent.port(), pki->eid("agent-b"));
    XRW::XRWAgentDescription described;
    ASSERT_EQ(0, client.describe(described, std::chrono::seconds(10))) << XRW::getErrorMessage();
    EXPECT_EQ(pki->eid("agent-b"), described.eid);
    EXPECT_EQ(0, agent.stop(SIGTERM, std::chrono::seconds(15))) << agent.text();
}

} // namespace
