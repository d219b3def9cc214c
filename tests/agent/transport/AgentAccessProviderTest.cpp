// SPDX-License-Identifier: Apache-2.0
// The agent access provider: the own EID from the configuration, isLocal, connections to
// other agents from the configuration's mappings (reused, replaced when failed or remapped),
// refusal of anything but the TLS pipe, and a TLS pipe opened through a connection that
// checks the peer's EID.
#include "tests/support/TlsTestSupport.h"

#include "xrw/runtime/XRWAgentAccessAddress.h"
#include "xrw/runtime/XRWAgentAccessProvider.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

using boost::intrusive_ptr;
using XRW::XRWAgentAccessProvider;
using XRW::XRWConfigurationStore;
using XRW::XRWConnectionInfo;
using XRW::XRWEID;

// A text that does not parse is recorded as a nonfatal failure, and the test goes on with whatever
// the EID then holds.
XRWEID eidOf(const char* text) {
    XRWEID eid;
    EXPECT_EQ(0, eid.fromString(text));
    return eid;
}

const char* const kOwn = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const char* const kPeer = "11111111-2222-3333-4444-555555555555";

// Stands in for the lookup of the host's own address. The result comes from a range reserved for
// documentation, so it can't be confused with a real address of the machine running the test.
int ownAddress(std::string& out, const std::string&) {
    out = "192.0.2.7";
    return 0;
}
// The failing counterpart: a nonzero result, with the output string left untouched.
int noOwnAddress(std::string&, const std::string&) {
    return -1;
}

// The configuration store and the address function are both global to the process. Each test may
// change them, and without the reset in TearDown() its mappings or its fake address would carry
// over into the next one.
class AgentAccessProvider : public ::testing::Test {
protected:
    void TearDown() override {
        XRWConfigurationStore::clear();
        XRW::getConfigAgentAccessAddress = XRW::defaultAgentAccessAddress;
    }
};

// Goes through the three states of the key in turn: absent, malformed, valid. The first two must
// give a null provider and a message that tells them apart.
TEST_F(AgentAccessProvider, OwnEidComesFromTheConfigurationAndIsTheOnlyLocalOne) {
    XRWConfigurationStore::clear();
    EXPECT_FALSE(XRWAgentAccessProvider::fromConfiguration());
    EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "/system/agent/eid"));
    XRWConfigurationStore::setValue(XRWAgentAccessProvider::m_ownEIDKey, "not-an-eid");
    EXPECT_FALSE(XRWAgentAccessProvider::fromConfiguration());
    EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "not a valid EID"));
    XRWConfigurationStore::setValue(XRWAgentAccessProvider::m_ownEIDKey, kOwn);
    auto provider = XRWAgentAccessProvider::fromConfiguration();
    ASSERT_TRUE(provider) << XRW::getErrorMessage();
    EXPECT_EQ(eidOf(kOwn), provider->getOwnEID());

    auto self = provider->getConnection();
    ASSERT_TRUE(self);
    EXPECT_TRUE(self->isLocal(eidOf(kOwn)));
    EXPECT_FALSE(self->isLocal(eidOf(kPeer)));
    // A default-constructed EID must not pass for the own one.
    EXPECT_FALSE(self->isLocal(XRWEID()));
    EXPECT_EQ("", self->getPeerAddress());
    // Asking for the own EID gives the very same connection object, and it works with no mapping
    // installed.
    EXPECT_EQ(self, provider->getConnectionTo(eidOf(kOwn)));
}

TEST_F(AgentAccessProvider, ConnectionsFollowTheMappingsRules) {
    struct Case {
        const char* name;
        const char* mapping; // the line's value, or nullptr for no mapping
        XRW::XRWAgentAccessAddressFunction address;
        const char* peerAddress; // nullptr: refused
        const char* error;
    };
    const Case cases[] = {
        {"TLS pipe by its class name", "XRWSslPipe 127.0.0.1 4000", ownAddress, "127.0.0.1:4000",
         ""},
        {"TLS pipe for short", "tls 10.0.0.9 4001", ownAddress, "10.0.0.9:4001", ""},
        {"own host", "tls local 4002", ownAddress, "192.0.2.7:4002", ""},
        {"own host without an address", "tls local 4002", noOwnAddress, nullptr,
         "Can't determine own address"},
        {"plain TCP", "tcp 127.0.0.1 4000", ownAddress, nullptr, "only through the TLS pipe"},
        {"no port", "tls 127.0.0.1", ownAddress, nullptr, "without a port"},
        {"no mapping", nullptr, ownAddress, nullptr, "Can't get connection info"},
    };
    // Nothing listens at these addresses on the test's behalf, and connections are still expected:
    // getConnectionTo() settles where to dial, and the dialling is left to the pipe.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XRWConfigurationStore store;
        std::string error;
        // Going through the parser, not setMapping(), also covers how a mapping line is read:
        // "eid", the peer's EID, then pipe, host and port.
        std::string text = std::string("/system/agent/eid = ") + kOwn + "\n";
        if (c.mapping != nullptr) {
            text += std::string("eid ") + kPeer + " = " + c.mapping + "\n";
        }
        ASSERT_EQ(0, XRWConfigurationStore::parse(text, store, error)) << error;
        // Parsing fills only the local store; the provider sees it after this call. Installing
        // replaces the previous case's mappings, which the case without a mapping relies on.
        XRWConfigurationStore::install(store);
        XRW::getConfigAgentAccessAddress = c.address;
        // A new provider for each case, since a provider reuses its connections and could
        // otherwise answer from an earlier case.
        boost::intrusive_ptr<XRWAgentAccessProvider> provider(
            new XRWAgentAccessProvider(eidOf(kOwn)));
        auto connection = provider->getConnectionTo(eidOf(kPeer));
        if (c.peerAddress == nullptr) {
            EXPECT_FALSE(connection);
            EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), c.error))
                << XRW::getErrorMessage();
            continue;
        }
        ASSERT_TRUE(connection) << XRW::getErrorMessage();
        EXPECT_EQ(c.peerAddress, connection->getPeerAddress());
        EXPECT_EQ(eidOf(kPeer), connection->getPeerEID());
        EXPECT_FALSE(connection->isLocal(eidOf(kPeer)));
        EXPECT_TRUE(connection->isLocal(eidOf(kOwn)));
    }
}

// Follows one provider through three connections to the same peer: the first is reused until
// marked as failed, the second is healthy but goes out of use when the mapping changes.
TEST_F(AgentAccessProvider, ConnectionIsReusedUntilItFailsOrIsRemapped) {
    XRWConfigurationStore::setMapping(eidOf(kPeer), XRWConnectionInfo("tls", "127.0.0.1", 4000));
    boost::intrusive_ptr<XRWAgentAccessProvider> provider(new XRWAgentAccessProvider(eidOf(kOwn)));
    auto first = provider->getConnectionTo(eidOf(kPeer));
    ASSERT_TRUE(first);
    EXPECT_EQ(first, provider->getConnectionTo(eidOf(kPeer)));
    // No pipe was opened, so the failure is simulated by the mark alone; isConnected() follows it,
    // and the next request must give a new connection.
    first->markFailed();
    EXPECT_FALSE(first->isConnected());
    auto second = provider->getConnectionTo(eidOf(kPeer));
    ASSERT_TRUE(second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(second->isConnected());
    // Only the port differs, 4001 for 4000, and that is enough to replace a connection that has
    // not failed.
    XRWConfigurationStore::setMapping(eidOf(kPeer), XRWConnectionInfo("tls", "127.0.0.1", 4001));
    auto third = provider->getConnectionTo(eidOf(kPeer));
    ASSERT_TRUE(third);
    EXPECT_NE(second, third);
    EXPECT_EQ("127.0.0.1:4001", third->getPeerAddress());
}

// A pipe opened through a connection requires the peer's certificate to name the EID the
// configuration maps to that address.
TEST_F(AgentAccessProvider, PipeThroughAConnectionChecksThePeersEid) {
    XRWTest::TestPki pki;
    ASSERT_TRUE(pki.ok());
    struct Case {
        const char* name;
        const char* dialled; // the EID whose mapping leads to agent-b's listener
        bool accepted;
    };
    // The listener presents agent-b's certificate in both cases. Only the EID being dialled
    // changes, so the second case can fail only on the comparison of EIDs, not on an unreachable
    // address.
    const Case cases[] = {{"agent-b at its address", "agent-b", true},
                          {"agent-c mapped to agent-b's address", "agent-c", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XRW::XRWTcpListener listener;
        // Port 0 lets the system choose a free one, so the mapping can be written only after the
        // listen, when getPort() knows it.
        ASSERT_EQ(0, listener.listen("127.0.0.1", 0));
        XRWConfigurationStore::setMapping(
            pki.eid(c.dialled), XRWConnectionInfo("tls", "127.0.0.1", listener.getPort()));
        boost::intrusive_ptr<XRWAgentAccessProvider> provider(
            new XRWAgentAccessProvider(pki.eid("agent-a")));
        auto connection = provider->getConnectionTo(pki.eid(c.dialled));
        ASSERT_TRUE(connection) << XRW::getErrorMessage();
        boost::intrusive_ptr<XRWTest::TestSslPipe> server(new XRWTest::TestSslPipe);
        // The handshake needs both sides at work at once, so the accepting side runs in a thread.
        // Its timeouts let the join below return even if the client never connects.
        std::thread acceptor([&] {
            auto socket = listener.accept(std::chrono::seconds(10));
            if (socket) {
                // The result is not checked: in the refused case the client ends the handshake,
                // and the client's verdict is what the test is about.
                server->accept(pki.context("agent-b"), socket, {pki.eid("agent-a")},
                               std::chrono::seconds(10));
            }
        });
        boost::intrusive_ptr<XRWTest::TestSslPipe> client(new XRWTest::TestSslPipe);
        int result = client->connect(pki.context("agent-a"), *connection, std::chrono::seconds(10));
        // Copied right after the connect, before the join and the later calls can affect the
        // message.
        std::string error = XRW::getErrorMessage();
        acceptor.join();
        if (c.accepted) {
            EXPECT_EQ(0, result) << error;
            EXPECT_EQ(pki.eid("agent-b"), client->getPeerEID());
        } else {
            EXPECT_NE(0, result);
            EXPECT_NE(std::string::npos, error.find("peer certificate names EID")) << error;
        }
    }
    // The connection to the own EID has an empty peer address, so the pipe has nowhere to go and
    // must refuse with that reason. No listener or accepting thread is needed for this part.
    boost::intrusive_ptr<XRWTest::TestSslPipe> pipe(new XRWTest::TestSslPipe);
    boost::intrusive_ptr<XRWAgentAccessProvider> provider(
        new XRWAgentAccessProvider(pki.eid("agent-a")));
    EXPECT_NE(0,
              pipe->connect(pki.context("agent-a"), *provider->getConnectionTo(pki.eid("agent-a")),
                            std::chrono::seconds(1)));
    EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "no agent to dial"));
}

} // namespace
