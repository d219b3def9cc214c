// SPDX-License-Identifier: Apache-2.0
// The agent's server in this process: agent-b serving the test module's File endpoints
// "bytes" on 127.0.0.1, while this process, as agent-a, runs hauls to and from it through the
// remote endpoints and asks it through the agent client.
#include "tests/support/AgentTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/RemoteFileControl.h"

#include "xrw/agent/client/XRWAgentClient.h"
#include "xrw/agent/client/XRWAgentEndpoints.h"
#include "xrw/agent/client/XRWRemoteSessionOptions.h"
#include "xrw/agent/server/XRWAgentServer.h"
#include "xrw/agent/transport/XRWChannelEndSsl.h"
#include "xrw/module/XRWModuleLoader.h"
#include "xrw/runtime/XRWAgentAccessProvider.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>

namespace {

using XRWTest::RemoteFileControl;
using Clock = std::chrono::steady_clock;

class AgentServer : public XRWTest::AgentSuite {
protected:
    static void SetUpTestSuite() {
        AgentSuite::SetUpTestSuite();
        loader = new XRW::XRWModuleLoader();
        auto loaded = loader->load(XRW_AGENT_TEST_MODULE);
        EXPECT_TRUE(loaded.ok) << loaded.reason;
    }
    static void TearDownTestSuite() {
        delete loader;
        loader = nullptr;
        XRW::XRWConfigurationStore::clear();
        AgentSuite::TearDownTestSuite();
    }
    void SetUp() override {
        XRW_SKIP_WHERE_GRPC_CANNOT_RUN();
        ASSERT_TRUE(pki->ok());
        server = std::make_unique<XRW::XRWAgentServer>(settingsOf("agent-b", {"agent-a"}),
                                                       XRWTest::credentialsOf(*pki, "agent-b"),
                                                       "test-version");
        ASSERT_EQ(0, server->start()) << XRW::getErrorMessage();
        ASSERT_NE(0, server->controlPort());
        ASSERT_NE(0, server->dataPort());
        XRW::XRWConfigurationStore store = XRWTest::hostStore(*pki, "agent-a");
        store.m_mappings[pki->eid("agent-b")] =
            XRW::XRWConnectionInfo("tls", "127.0.0.1", server->controlPort());
        XRW::XRWConfigurationStore::install(store);
        useConnections(1);
    }
    void TearDown() override {
        XRW::XRWAgentEndpoints::unregisterCreators(XRW::XRWHaulKind::File, "bytes");
        server.reset();
    }

    // Settings for agent `name` on 127.0.0.1 (ports chosen by the system) allowing `allowed`.
    static XRW::XRWAgentSettings settingsOf(const std::string& name,
                                            std::initializer_list<const char*> allowed) {
        XRW::XRWAgentSettings settings;
        settings.eid = pki->eid(name);
        for (const char* peer : allowed) {
            settings.allowed.push_back(pki->eid(peer));
        }
        return settings;
    }

    // The agent creators of "bytes", their sessions using `connections` data connections.
    static void useConnections(unsigned connections) {
        XRW::XRWAgentEndpoints::unregisterCreators(XRW::XRWHaulKind::File, "bytes");
        XRW::XRWRemoteSessionOptions options;
        options.dataConnections = connections;
        std::string error;
        EXPECT_TRUE(XRW::XRWAgentEndpoints::registerCreators(XRW::XRWHaulKind::File, "bytes",
                                                             &error, options))
            << error;
    }

    // Runs one haul of `source` on the host `from` to `destination` on the host `to`.
    int haul(const std::string& from, const std::string& source, const std::string& to,
             const std::string& destination, std::string* text,
             const std::map<std::string, std::string>& sourceExtra = {}) {
        boost::intrusive_ptr<XRW::XRWAgentAccessProvider> provider(
            new XRW::XRWAgentAccessProvider(pki->eid("agent-a")));
        auto control = std::make_shared<RemoteFileControl>(provider, pki->eid(from), pki->eid(to));
        int code = control->run(source, sourceExtra, destination, nullptr);
        *text = XRW::getErrorMessage();
        return code;
    }

    static XRW::XRWModuleLoader* loader;
    std::unique_ptr<XRW::XRWAgentServer> server;
};

XRW::XRWModuleLoader* AgentServer::loader = nullptr;

// A haul in either direction through the server's control service and data plane carries
// every byte, over one data connection and striped over several, and the destination is
// only there once the haul completed.
TEST_F(AgentServer, HaulsInEachDirectionCarryEveryByteOverOneOrManyConnections) {
    XRWTest::ScratchDirectory scratch;
    const std::string content = XRWTest::patternBytes((3u << 20) + 4321, 31);
    XRWTest::writeFile(scratch.file("source"), content);
    struct Case {
        unsigned connections;
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {1, "agent-a", "agent-b"},
        {1, "agent-b", "agent-a"},
        {4, "agent-a", "agent-b"},
        {4, "agent-b", "agent-a"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + " connections, " + c.from + " to " + c.to);
        useConnections(c.connections);
        const std::string destination = scratch.file("destination" + std::to_string(++number));
        std::string text;
        ASSERT_EQ(0, haul(c.from, scratch.file("source"), c.to, destination, &text)) << text;
        EXPECT_TRUE(XRWTest::readFile(destination) == content);
        EXPECT_FALSE(XRWTest::exists(destination + ".part"));
    }
}

// The control service names the agent, the version it was given and the endpoints of the
// modules loaded in the process; a peer outside the allow list gets no answer at all.
TEST_F(AgentServer, DescribeAnswersAllowedPeersOnly) {
    struct Case {
        const char* as;
        bool answered;
    };
    const Case cases[] = {{"agent-a", true}, {"agent-c", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.as);
        XRW::XRWAgentClient client(XRWTest::credentialsOf(*pki, c.as), "127.0.0.1",
                                   server->controlPort(), pki->eid("agent-b"));
        XRW::XRWAgentDescription described;
        int result = client.describe(described, std::chrono::seconds(10));
        if (!c.answered) {
            EXPECT_NE(0, result);
            continue;
        }
        ASSERT_EQ(0, result) << XRW::getErrorMessage();
        EXPECT_EQ(pki->eid("agent-b"), described.eid);
        EXPECT_EQ("test-version", described.version);
        bool servesBytes = false;
        for (const auto& entry : described.entries) {
            servesBytes |= entry.kind == "File" && entry.role == "Serializer" &&
                           entry.name == "bytes" && entry.module == "agent-test";
        }
        EXPECT_TRUE(servesBytes);
    }
}

// A data connection from an allowed peer whose token the table never gave is cut by the
// data plane, and a real transfer still runs afterwards.
TEST_F(AgentServer, DataConnectionWithAnUnknownTokenIsCut) {
    XRW::XRWAgentClient client(XRWTest::credentialsOf(*pki, "agent-a"), "127.0.0.1",
                               server->controlPort(), pki->eid("agent-b"));
    auto credentials = XRWTest::credentialsOf(*pki, "agent-a");
    boost::intrusive_ptr<XRW::XRWChannelEndSsl> pipe(new XRW::XRWChannelEndSsl());
    ASSERT_EQ(0, client.openData(*pipe, credentials.getSslContext(), std::string(32, 'x'),
                                 server->dataPort(), std::chrono::seconds(10)))
        << XRW::getErrorMessage();
    pollfd watch{pipe->getHandle()->descriptor(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&watch, 1, 10000)) << "the data plane kept the connection";
    char byte = 0;
    EXPECT_GE(0, pipe->read(&byte, 1));
    pipe->closeHandle();

    XRWTest::ScratchDirectory scratch;
    XRWTest::writeFile(scratch.file("source"), XRWTest::patternBytes(100000, 32));
    std::string text;
    EXPECT_EQ(0, haul("agent-a", scratch.file("source"), "agent-b", scratch.file("after"), &text))
        << text;
}

// Shutting the server down while a haul with it runs, in either direction, cancels that haul
// at once, well before the grace given to running requests or the slowed source's end: it
// fails, the destination is left as it was, and wait() returns.
TEST_F(AgentServer, ShutdownCancelsARunningHaulAndLeavesTheDestination) {
    const struct {
        const char* from;
        const char* to;
    } cases[] = {{"agent-b", "agent-a"}, {"agent-a", "agent-b"}};
    XRWTest::ScratchDirectory scratch;
    // 64 blocks of 1 MiB, one every 500 ms: half a minute unless the haul is cancelled.
    XRWTest::writeFile(scratch.file("source"), XRWTest::patternBytes(64u << 20, 33));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        if (!server) {
            server = std::make_unique<XRW::XRWAgentServer>(
                settingsOf("agent-b", {"agent-a"}), XRWTest::credentialsOf(*pki, "agent-b"), "t");
            ASSERT_EQ(0, server->start()) << XRW::getErrorMessage();
            XRW::XRWConfigurationStore::setMapping(
                pki->eid("agent-b"),
                XRW::XRWConnectionInfo("tls", "127.0.0.1", server->controlPort()));
        }
        const std::string destination = scratch.file(std::string("destination-") + c.from);
        XRWTest::writeFile(destination, "old content");
        std::string text;
        auto result = std::async(std::launch::async, [&] {
            return haul(c.from, scratch.file("source"), c.to, destination, &text,
                        {{"delay_ms", "500"}});
        });
        // Until the sink is writing.
        for (int i = 0; i < 200 && !XRWTest::exists(destination + ".part"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(XRWTest::exists(destination + ".part")) << "the haul did not begin";
        const Clock::time_point stopped = Clock::now();
        server->shutdown(std::chrono::seconds(60));
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(20)))
            << "the haul was left to run";
        server->wait();
        EXPECT_NE(0, result.get());
        EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(20));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ("old content", XRWTest::readFile(destination));
        EXPECT_FALSE(XRWTest::exists(destination + ".part"));
        server.reset();
    }
}

// A server that cannot listen says why and leaves nothing running; the one started first
// keeps serving.
TEST_F(AgentServer, StartFailsWithTheReasonWhenItsDataPortIsTaken) {
    XRW::XRWAgentSettings settings = settingsOf("agent-c", {"agent-a"});
    settings.dataPort = server->dataPort();
    XRW::XRWAgentServer second(settings, XRWTest::credentialsOf(*pki, "agent-c"), "test");
    EXPECT_NE(0, second.start());
    EXPECT_NE(std::string::npos,
              std::string(XRW::getErrorMessage()).find(std::to_string(server->dataPort())))
        << XRW::getErrorMessage();
    EXPECT_EQ(0, second.controlPort());
    EXPECT_EQ(0, second.dataPort());

    XRWTest::ScratchDirectory scratch;
    XRWTest::writeFile(scratch.file("source"), "still served");
    std::string text;
    EXPECT_EQ(0, haul("agent-a", scratch.file("source"), "agent-b", scratch.file("copy"), &text))
        << text;
    EXPECT_EQ("still served", XRWTest::readFile(scratch.file("copy")));
}

} // namespace
