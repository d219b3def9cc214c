// SPDX-License-Identifier: Apache-2.0
// The package migration between two agents on loopback: the runner (agent-a) runs the
// control, agent-b reads the source root and agent-c plans and applies on the target root,
// the manifest going from one agent to the other directly.
#include "tests/modules/packages/PackagesTestRoots.h"
#include "tests/support/AgentTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using XRWPackagesTest::roots;
using XRWPackagesTest::state;
using XRWTest::AgentProcess;

// Gives each test its own copy of the target root, two running agent processes and a configuration
// file that tells the runner its own identity and where to reach both agents. haul() then starts
// the runner with that file, and the two root= arguments name the agent on which each path lies.
// The agents must be up before the file is written, because it contains their ports.
class PackagesAgentTest : public XRWTest::AgentSuite {
protected:
    // This hides the base class's function of the same name, so the base setup has to be called
    // explicitly, and it comes before the module directory is made.
    static void SetUpTestSuite() {
        AgentSuite::SetUpTestSuite();
        makeModuleDirectory(XRW_PACKAGES_MODULE, "xrw-apt.so");
    }
    void SetUp() override {
        XRW_SKIP_WHERE_GRPC_CANNOT_RUN();
        const std::string why = XRWPackagesTest::skipReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ASSERT_TRUE(pki->ok());
        target = XRWPackagesTest::copyOfTarget();
        ASSERT_FALSE(target.empty());
        const std::string everyone = XRWTest::eidList(*pki, {"agent-a", "agent-b", "agent-c"});
        for (const char* name : {"agent-b", "agent-c"}) {
            agents.push_back(std::make_unique<AgentProcess>(agentConfig(name, everyone)));
            // Waiting for this text means the agent has started before its port is read below.
            ASSERT_TRUE(agents.back()->waitFor("as EID", std::chrono::seconds(20)))
                << agents.back()->text();
        }
        config = pki->file("packages-runner.conf");
        std::ofstream out(config);
        out << "/system/agent/eid = " << pki->eid("agent-a").toString() << "\n"
            << "/system/tls/certificate = " << pki->file("agent-a.crt") << "\n"
            << "/system/tls/key = " << pki->file("agent-a.key") << "\n"
            << "/system/tls/ca = " << pki->file("ca.crt") << "\n";
        // The loop above started agent-b first, so agents[0] is agent-b and agents[1] is agent-c.
        out << "eid " << pki->eid("agent-b").toString() << " = tls 127.0.0.1 " << agents[0]->port()
            << "\n";
        out << "eid " << pki->eid("agent-c").toString() << " = tls 127.0.0.1 " << agents[1]->port()
            << "\n";
    }
    // gtest also runs this after a skipped or failed SetUp, when target may still be empty.
    void TearDown() override { XRWPackagesTest::remove(target); }

    XRWTest::ProcessResult haul(const std::string& mode) {
        return XRWTest::runProcess(
            {XRW_HAUL_BINARY, "--config", config, "--json", "--module", XRW_PACKAGES_MODULE, "run",
             "PkgMMigrate", "apt", "-s",
             "root=" + pki->eid("agent-b").toString() + ":" + roots + "/source", "-d",
             "root=" + pki->eid("agent-c").toString() + ":" + target, "-d", "mode=" + mode});
    }

    std::string logs() const {
        std::string text;
        for (const auto& agent : agents) {
            text += "\nagent: " + agent->text();
        }
        return text;
    }

    std::string target;
    std::string config;
    std::vector<std::unique_ptr<AgentProcess>> agents;
};

TEST_F(PackagesAgentTest, PlansAndAppliesBetweenTwoAgents) {
    const std::string before = state(target);
    const auto planned = haul("plan");
    ASSERT_EQ(planned.exitCode, 0) << planned.err << logs();
    EXPECT_EQ(state(target), before);

    const auto applied = haul("apply");
    ASSERT_EQ(applied.exitCode, 0) << applied.err << logs();
    // The source's state is taken with xrw-local-only named, the package that the migration
    // reports as unavailable and so cannot bring to the target.
    EXPECT_EQ(state(target), state(roots + "/source", "xrw-local-only"));
}

} // namespace
