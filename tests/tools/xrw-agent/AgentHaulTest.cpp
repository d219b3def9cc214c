// SPDX-License-Identifier: Apache-2.0
// Hauls between this process (the host that runs the control, EID agent-a) and an xrw-agent
// process (agent-b) on loopback: a file local->remote and remote->local with every byte
// checked, a failing remote source and an unusable remote destination (the reason comes
// back, nothing is left behind), an agent killed mid-haul (the haul fails within its time,
// the destination stays as it was), and data tokens that are single-use and bound to the
// peer that asked for them.
#include "tests/support/AgentTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/RemoteFileControl.h"
#include "tests/support/TlsTestSupport.h"

#include "xrw/agent/client/XRWAgentClient.h"
#include "xrw/agent/client/XRWAgentClientPool.h"
#include "xrw/agent/client/XRWAgentCredentials.h"
#include "xrw/agent/client/XRWAgentEndpoints.h"
#include "xrw/agent/client/XRWRemoteSessionOptions.h"
#include "xrw/agent/client/XRWStripedChannelEnd.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWModuleLoader.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/runtime/XRWAgentAccessProvider.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamHaulControl.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using boost::intrusive_ptr;
using XRW::XRWEID;
using XRWTest::AgentProcess;
using XRWTest::bytesReadByThisProcess;
using XRWTest::credentialsOf;
using XRWTest::eidList;

using XRWTest::RemoteFileControl;

class AgentHaul : public XRWTest::AgentSuite {
protected:
    static void SetUpTestSuite() {
        AgentSuite::SetUpTestSuite();
        if (!makeModuleDirectory(XRW_AGENT_TEST_MODULE, "agent-test.so")) {
            return;
        }
        loader = new XRW::XRWModuleLoader();
        auto loaded = loader->load(XRW_AGENT_TEST_MODULE);
        EXPECT_TRUE(loaded.ok) << loaded.reason;
        std::string error;
        EXPECT_TRUE(
            XRW::XRWAgentEndpoints::registerCreators(XRW::XRWHaulKind::File, "bytes", &error))
            << error;
    }
    static void TearDownTestSuite() {
        XRW::XRWAgentEndpoints::unregisterCreators(XRW::XRWHaulKind::File, "bytes");
        delete loader;
        loader = nullptr;
        XRW::XRWConfigurationStore::clear();
        AgentSuite::TearDownTestSuite();
    }
    void SetUp() override {
        XRW_SKIP_WHERE_GRPC_CANNOT_RUN();
        ASSERT_TRUE(pki->ok());
        agent = startAgent("agent-b", eidList(*pki, {"agent-a", "agent-c"}), "", false);
        ASSERT_TRUE(agent);
        ASSERT_NE(0, agent->port());
        // This process is agent-a; agent-b is reached at the agent's port.
        XRW::XRWConfigurationStore store = XRWTest::hostStore(*pki, "agent-a");
        store.m_mappings[pki->eid("agent-b")] =
            XRW::XRWConnectionInfo("tls", "127.0.0.1", agent->port());
        XRW::XRWConfigurationStore::install(store);
    }
    void TearDown() override {
        useConnections(1);
        agent = nullptr;
        m_agents.clear();
    }

    // Registers the test module's agent creators again, their sessions using `connections`
    // data connections per transfer.
    static void useConnections(unsigned connections) {
        XRW::XRWAgentEndpoints::unregisterCreators(XRW::XRWHaulKind::File, "bytes");
        XRW::XRWRemoteSessionOptions options;
        options.dataConnections = connections;
        std::string error;
        EXPECT_TRUE(XRW::XRWAgentEndpoints::registerCreators(XRW::XRWHaulKind::File, "bytes",
                                                             &error, options))
            << error;
    }

    // Starts agent `name` allowing `allowed` (EID texts), with `extra` configuration lines, to
    // run until the test ends; with `mapped`, this host reaches `name`'s EID at it. Null, the
    // failure recorded with the agent's output, when it does not serve within 20 s.
    AgentProcess* startAgent(const std::string& name, const std::string& allowed,
                             const std::string& extra = "", bool mapped = true) {
        m_agents.push_back(std::make_unique<AgentProcess>(agentConfig(name, allowed, extra)));
        AgentProcess* started = m_agents.back().get();
        if (!started->waitFor("as EID", std::chrono::seconds(20))) {
            ADD_FAILURE() << name << " did not start: " << started->text();
            return nullptr;
        }
        if (mapped) {
            XRW::XRWConfigurationStore::setMapping(
                pki->eid(name), XRW::XRWConnectionInfo("tls", "127.0.0.1", started->port()));
        }
        return started;
    }

    // Runs one haul from `source` (path on the host of EID `from`) to `destination`;
    // `prepare` may set options on the control first (or keep it to cancel it).
    int haul(const std::string& from, const std::string& source, const std::string& to,
             const std::string& destination, std::string* text,
             const std::map<std::string, std::string>& sourceExtra = {},
             std::map<std::string, std::string>* results = nullptr,
             const std::function<void(const std::shared_ptr<RemoteFileControl>&)>& prepare = {}) {
        boost::intrusive_ptr<XRW::XRWAgentAccessProvider> provider(
            new XRW::XRWAgentAccessProvider(pki->eid("agent-a")));
        auto control = std::make_shared<RemoteFileControl>(provider, pki->eid(from), pki->eid(to));
        if (prepare) {
            prepare(control);
        }
        int code = control->run(source, sourceExtra, destination, results);
        *text = XRW::getErrorMessage();
        return code;
    }

    // Runs haul() on a thread of its own, its source slowed to a block per 20 ms so that a
    // fault can be made while it runs; `text` receives the error text.
    std::future<int> slowHaul(const std::string& from, const std::string& source,
                              const std::string& to, const std::string& destination,
                              std::string* text) {
        return std::async(std::launch::async, [this, from, source, to, destination, text] {
            return haul(from, source, to, destination, text, {{"delay_ms", "20"}});
        });
    }

    // Expects the haul `result`, begun at `started`, to end within `limit` (`after`: after
    // what fault), failed with an error text and `destination` still holding "old content".
    static void expectFailedInTime(std::future<int>& result, Clock::time_point started,
                                   std::chrono::seconds limit, const std::string& text,
                                   const std::string& destination, const char* after) {
        ASSERT_EQ(std::future_status::ready, result.wait_for(limit))
            << "the haul did not end after " << after;
        EXPECT_NE(0, result.get());
        EXPECT_LT(Clock::now() - started, limit);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ("old content", XRWTest::readFile(destination));
    }

    static XRW::XRWModuleLoader* loader;
    AgentProcess* agent = nullptr; // agent-b, which SetUp starts

private:
    std::vector<std::unique_ptr<AgentProcess>> m_agents;
};

XRW::XRWModuleLoader* AgentHaul::loader = nullptr;

TEST_F(AgentHaul, FileGoesLocalToRemoteAndRemoteToLocalWithEveryByte) {
    XRWTest::ScratchDirectory scratch;
    const std::string content = XRWTest::patternBytes((9u << 20) + 3, 7);
    XRWTest::writeFile(scratch.file("source"), content);
    struct Case {
        const char* name;
        const char* from;
        const char* to;
    };
    const Case cases[] = {{"local to remote", "agent-a", "agent-b"},
                          {"remote to local", "agent-b", "agent-a"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string destination = scratch.file(std::string("copy-") + c.from + "-" + c.to);
        std::string text;
        std::map<std::string, std::string> results;
        ASSERT_EQ(0, haul(c.from, scratch.file("source"), c.to, destination, &text, {}, &results))
            << text << "\nagent: " << agent->text();
        EXPECT_TRUE(XRWTest::readFile(destination) == content);
        EXPECT_EQ(std::to_string(content.size()), results["bytes"])
            << "the destination's results come back into its record";
        EXPECT_FALSE(XRWTest::exists(destination + ".part"));
    }
}

TEST_F(AgentHaul, RemoteFailuresComeBackWithTheirReasonAndLeaveNothing) {
    XRWTest::ScratchDirectory scratch;
    XRWTest::writeFile(scratch.file("source"), XRWTest::patternBytes(4u << 20, 8));
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        std::string destination;
        std::map<std::string, std::string> sourceExtra;
        const char* error;
    };
    const Case cases[] = {
        {"remote source fails part-way",
         "agent-b",
         "agent-a",
         scratch.file("out1"),
         {{"fail_after", "1048576"}},
         "injected failure of the source"},
        {"remote destination cannot be made",
         "agent-a",
         "agent-b",
         scratch.file("missing/out2"),
         {},
         "Can't create"},
        {"remote source cannot be opened",
         "agent-b",
         "agent-a",
         scratch.file("out3"),
         {{"path", scratch.file("none")}},
         "Can't open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        EXPECT_NE(0,
                  haul(c.from, scratch.file("source"), c.to, c.destination, &text, c.sourceExtra));
        EXPECT_NE(std::string::npos, text.find(c.error)) << text;
        EXPECT_FALSE(XRWTest::exists(c.destination));
        EXPECT_FALSE(XRWTest::exists(c.destination + ".part"));
    }
    // The agent still serves after the failures.
    std::string text;
    EXPECT_EQ(0, haul("agent-a", scratch.file("source"), "agent-b", scratch.file("after"), &text))
        << text;
}

TEST_F(AgentHaul, AgentKilledMidHaulFailsTheHaulInTimeAndLeavesTheDestination) {
    XRWTest::ScratchDirectory scratch;
    XRWTest::writeFile(scratch.file("source"), XRWTest::patternBytes(64u << 20, 9));
    XRWTest::writeFile(scratch.file("destination"), "old content");
    std::string text;
    auto started = Clock::now();
    auto result =
        slowHaul("agent-b", scratch.file("source"), "agent-a", scratch.file("destination"), &text);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(-2, agent->stop(SIGKILL, std::chrono::seconds(10)));
    ASSERT_NO_FATAL_FAILURE(expectFailedInTime(result, started, std::chrono::seconds(20), text,
                                               scratch.file("destination"),
                                               "its agent was killed"));
    EXPECT_FALSE(XRWTest::exists(scratch.file("destination.part")));
}

// Cancelling the request, or its deadline passing, ends a haul to a remote destination at
// once: the remote sink never completes, so nothing is left there.
TEST_F(AgentHaul, CancelAndDeadlineEndARemoteHaulAndLeaveNothingThere) {
    XRWTest::ScratchDirectory scratch;
    XRWTest::writeFile(scratch.file("source"), XRWTest::patternBytes(64u << 20, 11));
    struct Case {
        const char* name;
        bool cancel; // otherwise a deadline of 1 s
    };
    const Case cases[] = {{"cancelled", true}, {"deadline", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string destination = scratch.file(std::string("out-") + c.name);
        std::shared_ptr<RemoteFileControl> running;
        std::mutex lock;
        std::string text;
        auto started = Clock::now();
        auto result = std::async(std::launch::async, [&] {
            return haul("agent-a", scratch.file("source"), "agent-b", destination, &text,
                        {{"delay_ms", "30"}}, nullptr,
                        [&](const std::shared_ptr<RemoteFileControl>& control) {
                            if (!c.cancel) {
                                control->timeout(1, false);
                            }
                            std::lock_guard<std::mutex> hold(lock);
                            running = control;
                        });
        });
        if (c.cancel) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            std::lock_guard<std::mutex> hold(lock);
            ASSERT_TRUE(running);
            running->cancel();
        }
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(15)));
        EXPECT_NE(0, result.get());
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
        EXPECT_FALSE(XRWTest::exists(destination));
        EXPECT_FALSE(XRWTest::exists(destination + ".part")) << text;
    }
}

// Many hauls through one agent at once, half to it and half from it, every byte checked.
TEST_F(AgentHaul, FiftyConcurrentRemoteHaulsThroughOneAgentKeepEveryByte) {
    ASSERT_TRUE(
        startAgent("agent-b", pki->eid("agent-a").toString(),
                   "/system/agent/max_hauls = 128\n/system/agent/max_connections_per_peer = 64\n"));
    XRWTest::ScratchDirectory scratch;
    const int hauls = 50;
    std::vector<std::string> contents;
    for (int i = 0; i < hauls; ++i) {
        contents.push_back(XRWTest::patternBytes(256 * 1024 + static_cast<std::size_t>(i),
                                                 100 + static_cast<unsigned>(i)));
        XRWTest::writeFile(scratch.file("source" + std::to_string(i)), contents.back());
    }
    std::vector<std::future<std::pair<int, std::string>>> running;
    for (int i = 0; i < hauls; ++i) {
        running.push_back(std::async(std::launch::async, [&, i] {
            std::string text;
            bool toAgent = i % 2 == 0;
            int code = haul(
                toAgent ? "agent-a" : "agent-b", scratch.file("source" + std::to_string(i)),
                toAgent ? "agent-b" : "agent-a", scratch.file("copy" + std::to_string(i)), &text);
            return std::make_pair(code, text);
        }));
    }
    for (int i = 0; i < hauls; ++i) {
        SCOPED_TRACE("haul " + std::to_string(i));
        ASSERT_EQ(std::future_status::ready, running[i].wait_for(std::chrono::seconds(60)));
        auto outcome = running[i].get();
        EXPECT_EQ(0, outcome.first) << outcome.second;
        EXPECT_TRUE(XRWTest::readFile(scratch.file("copy" + std::to_string(i))) == contents[i]);
    }
}

// A TCP relay on 127.0.0.1 to `target` that counts the connections it accepts and relays
// them; with `dropFirst` it closes the first one as soon as it comes, as a loaded host may
// drop a handshake.
class Relay {
public:
    Relay(std::uint16_t target, bool dropFirst)
        : m_target(target)
        , m_dropFirst(dropFirst) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 16) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "relay: " << std::strerror(errno);
            return;
        }
        m_port = ntohs(address.sin_port);
        m_threads.emplace_back([this] { accepting(); });
    }
    ~Relay() {
        m_stop = true;
        for (auto& thread : m_threads) {
            thread.join();
        }
        ::close(m_listener);
    }
    std::uint16_t port() const { return m_port; }
    int accepted() const { return m_accepted; }

private:
    void accepting() {
        while (!m_stop) {
            pollfd watch{m_listener, POLLIN, 0};
            if (::poll(&watch, 1, 50) <= 0) {
                continue;
            }
            int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            if (m_accepted++ == 0 && m_dropFirst) {
                ::close(client);
                continue;
            }
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(m_target);
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            m_threads.emplace_back([this, client, server] { relay(client, server); });
        }
    }
    // Both directions until either side closes or the relay stops.
    void relay(int a, int b) {
        char buffer[65536];
        pollfd watch[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        bool open = true;
        while (open && !m_stop) {
            if (::poll(watch, 2, 50) <= 0) {
                continue;
            }
            for (int i = 0; i < 2 && open; ++i) {
                if (watch[i].revents == 0) {
                    continue;
                }
                ssize_t got = ::read(watch[i].fd, buffer, sizeof buffer);
                open = got > 0 && ::send(watch[1 - i].fd, buffer, static_cast<std::size_t>(got),
                                         MSG_NOSIGNAL) == got;
            }
        }
        ::close(a);
        ::close(b);
    }

    std::uint16_t m_target;
    bool m_dropFirst;
    std::uint16_t m_port = 0;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::vector<std::thread> m_threads; // only the accepting thread adds, after the first
};

// Hauls to one agent, one after another and at once, go over one control connection, and
// the TLS files are read again only when they change.
TEST_F(AgentHaul, HaulsToOneAgentShareOneControlConnectionAndReloadChangedCredentials) {
    Relay relay(agent->port(), false);
    auto store = *XRW::XRWConfigurationStore::current();
    store.m_mappings[pki->eid("agent-b")] =
        XRW::XRWConnectionInfo("tls", "127.0.0.1", relay.port());
    XRW::XRWConfigurationStore::install(store);
    XRWTest::ScratchDirectory scratch;
    const std::string content = XRWTest::patternBytes(64 * 1024, 5);
    XRWTest::writeFile(scratch.file("source"), content);
    for (int round = 0; round < 2; ++round) {
        std::vector<std::future<int>> running;
        for (int i = 0; i < 8; ++i) {
            running.push_back(std::async(std::launch::async, [&, i] {
                std::string text;
                return haul("agent-a", scratch.file("source"), "agent-b",
                            scratch.file("copy" + std::to_string(round) + "-" + std::to_string(i)),
                            &text);
            }));
        }
        for (auto& result : running) {
            EXPECT_EQ(0, result.get());
        }
        EXPECT_EQ(1, relay.accepted()) << "after round " << round;
    }

    // This host's files replaced by agent-c's: the next haul presents agent-c's certificate,
    // which agent-b allows too, and a new control connection is made for it.
    std::string error;
    auto before = XRW::XRWAgentClientPool::credentials(&error);
    ASSERT_TRUE(before) << error;
    EXPECT_EQ(before, XRW::XRWAgentClientPool::credentials(&error));
    EXPECT_EQ(pki->eid("agent-a"), before->getOwnEID());
    const std::string certificate = scratch.file("own.crt");
    const std::string key = scratch.file("own.key");
    std::filesystem::copy_file(pki->file("agent-a.crt"), certificate);
    std::filesystem::copy_file(pki->file("agent-a.key"), key);
    store.m_settings["/system/tls/certificate"] = certificate;
    store.m_settings["/system/tls/key"] = key;
    XRW::XRWConfigurationStore::install(store);
    auto copied = XRW::XRWAgentClientPool::credentials(&error);
    ASSERT_TRUE(copied) << error;
    EXPECT_NE(before, copied);
    for (const char* name : {"own.crt.new", "own.key.new"}) {
        std::filesystem::copy_file(
            pki->file(std::string(name)[4] == 'c' ? "agent-c.crt" : "agent-c.key"),
            scratch.file(name));
    }
    std::filesystem::rename(scratch.file("own.key.new"), key);
    std::filesystem::rename(scratch.file("own.crt.new"), certificate);
    auto replaced = XRW::XRWAgentClientPool::credentials(&error);
    ASSERT_TRUE(replaced) << error;
    EXPECT_EQ(pki->eid("agent-c"), replaced->getOwnEID());

    // The files gone: the reason, not the old credentials.
    std::filesystem::remove(key);
    EXPECT_FALSE(XRW::XRWAgentClientPool::credentials(&error));
    EXPECT_NE(std::string::npos, error.find(key)) << error;
}

// The first control connection to an agent is dropped before its handshake: the haul still
// goes through, on a second attempt, and a refused peer still fails with its reason soon.
TEST_F(AgentHaul, AFirstControlConnectionDroppedIsTriedOnceMore) {
    Relay relay(agent->port(), true);
    auto store = *XRW::XRWConfigurationStore::current();
    store.m_mappings[pki->eid("agent-b")] =
        XRW::XRWConnectionInfo("tls", "127.0.0.1", relay.port());
    XRW::XRWConfigurationStore::install(store);
    XRWTest::ScratchDirectory scratch;
    const std::string content = XRWTest::patternBytes(300000, 9);
    XRWTest::writeFile(scratch.file("source"), content);
    std::string text;
    EXPECT_EQ(0, haul("agent-a", scratch.file("source"), "agent-b", scratch.file("copy"), &text))
        << text;
    EXPECT_GE(relay.accepted(), 2);
    EXPECT_TRUE(XRWTest::exists(scratch.file("copy")) &&
                XRWTest::readFile(scratch.file("copy")) == content);

    // agent-c's EID mapped to agent-b's port: refused on both attempts, within seconds.
    store.m_mappings[pki->eid("agent-c")] =
        XRW::XRWConnectionInfo("tls", "127.0.0.1", agent->port());
    XRW::XRWConfigurationStore::install(store);
    auto started = Clock::now();
    EXPECT_NE(0,
              haul("agent-a", scratch.file("source"), "agent-c", scratch.file("refused"), &text));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_NE(std::string::npos, text.find("which is not the one expected")) << text;
    EXPECT_FALSE(XRWTest::exists(scratch.file("refused")));
}

// The agent says which creators it serves; agent creators registered from that answer make
// the same hauls work.
TEST_F(AgentHaul, CreatorsRegisteredFromTheAgentsDescriptionServeHauls) {
    XRW::XRWAgentCredentials a;
    ASSERT_TRUE(XRWTest::loadCredentials(*pki, "agent-a", a));
    XRW::XRWAgentClient client(a, "127.0.0.1", agent->port(), pki->eid("agent-b"));
    XRW::XRWAgentDescription described;
    ASSERT_EQ(0, client.describe(described, std::chrono::seconds(10))) << XRW::getErrorMessage();
    int served = 0;
    for (const auto& entry : described.entries) {
        if (entry.kind == "File" && entry.name == "bytes" && entry.module == "agent-test") {
            ++served;
        }
    }
    EXPECT_EQ(2, served) << "the serializer and the deserializer of the agent's module";

    XRW::XRWAgentEndpoints::unregisterCreators(XRW::XRWHaulKind::File, "bytes");
    XRWTest::ScratchDirectory scratch;
    XRWTest::writeFile(scratch.file("source"), XRWTest::patternBytes(100000, 13));
    std::string text;
    EXPECT_NE(0, haul("agent-a", scratch.file("source"), "agent-b", scratch.file("before"), &text))
        << "without agent creators there is no remote endpoint";
    EXPECT_EQ(1u, XRW::XRWAgentEndpoints::registerFromDescription(described));
    EXPECT_EQ(0u, XRW::XRWAgentEndpoints::registerFromDescription(described))
        << "a second registration leaves the first";
    EXPECT_EQ(0, haul("agent-a", scratch.file("source"), "agent-b", scratch.file("after"), &text))
        << text;
    EXPECT_EQ(XRWTest::readFile(scratch.file("source")), XRWTest::readFile(scratch.file("after")));
}

// Both endpoints on other hosts: the source's agent sends to the sink's agent directly,
// and the bytes never pass through this process (which only runs the control).
TEST_F(AgentHaul, RemoteToRemoteGoesDirectlyBetweenTheTwoAgents) {
    AgentProcess* third = startAgent("agent-c", eidList(*pki, {"agent-a", "agent-b"}));
    ASSERT_TRUE(third);
    XRWTest::ScratchDirectory scratch;
    const std::string content = XRWTest::patternBytes(32u << 20, 12);
    XRWTest::writeFile(scratch.file("source"), content);
    std::uint64_t before = bytesReadByThisProcess();
    std::string text;
    std::map<std::string, std::string> results;
    ASSERT_EQ(0, haul("agent-b", scratch.file("source"), "agent-c", scratch.file("copy"), &text, {},
                      &results))
        << text << "\nagent-b: " << agent->text() << "\nagent-c: " << third->text();
    std::uint64_t read = bytesReadByThisProcess() - before;
    EXPECT_TRUE(XRWTest::readFile(scratch.file("copy")) == content);
    EXPECT_EQ(std::to_string(content.size()), results["bytes"]);
    EXPECT_LT(read, 1u << 20) << "the haul's bytes passed through the control's process";
    EXPECT_TRUE(agent->waitFor("Push of endpoint", std::chrono::seconds(5))) << agent->text();

    // A sink's agent that refuses the source's agent (not on its allow list) fails the haul
    // with the reason, and nothing is written.
    ASSERT_TRUE(startAgent("agent-c", pki->eid("agent-a").toString()));
    EXPECT_NE(0,
              haul("agent-b", scratch.file("source"), "agent-c", scratch.file("refused"), &text));
    EXPECT_NE(std::string::npos, text.find("Can't send to agent")) << text;
    EXPECT_FALSE(XRWTest::exists(scratch.file("refused")));
    EXPECT_FALSE(XRWTest::exists(scratch.file("refused.part")));
}

// An endpoint whose peer went away without finishing it is finished by the agent after the
// idle limit, so it neither holds its resources nor a place under max_hauls.
TEST_F(AgentHaul, EndpointsLeftIdleByTheirPeerAreFinished) {
    XRWTest::ScratchDirectory scratch;
    AgentProcess* idleAgent =
        startAgent("agent-b", pki->eid("agent-a").toString(),
                   "/system/agent/idle_timeout = 1\n/system/agent/max_hauls = 1\n", false);
    ASSERT_TRUE(idleAgent);
    XRW::XRWAgentCredentials a;
    ASSERT_TRUE(XRWTest::loadCredentials(*pki, "agent-a", a));
    XRW::XRWAgentClient client(a, "127.0.0.1", idleAgent->port(), pki->eid("agent-b"));
    std::uint64_t endpoint = 0;
    std::uint64_t expected = 0;
    ASSERT_EQ(0, client.open("File", "Deserializer", "bytes", {{"path", scratch.file("out")}},
                             endpoint, expected, std::chrono::seconds(10)))
        << XRW::getErrorMessage();
    EXPECT_TRUE(XRWTest::exists(scratch.file("out.part")));
    std::uint64_t second = 0;
    EXPECT_NE(0, client.open("File", "Deserializer", "bytes", {{"path", scratch.file("out2")}},
                             second, expected, std::chrono::seconds(10)));
    EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "max_hauls")) << XRW::getErrorMessage();
    ASSERT_TRUE(idleAgent->waitFor("left idle by their peer", std::chrono::seconds(10)))
        << idleAgent->text();
    EXPECT_FALSE(XRWTest::exists(scratch.file("out.part"))) << "the sink was finished";
    XRW::XRWAgentClient::Outcome outcome;
    EXPECT_NE(0, client.finish(endpoint, outcome, std::chrono::seconds(10)));
    EXPECT_EQ(0, client.open("File", "Deserializer", "bytes", {{"path", scratch.file("out2")}},
                             second, expected, std::chrono::seconds(10)))
        << XRW::getErrorMessage();
    EXPECT_EQ(0, client.finish(second, outcome, std::chrono::seconds(10)));
}

// A data connection is accepted only with a token the control requests gave to the same
// peer, and only once; a refused attempt does not use the token up.
TEST_F(AgentHaul, DataTokensAreSingleUseAndBoundToThePeerThatAskedForThem) {
    XRWTest::ScratchDirectory scratch;
    const std::string content = XRWTest::patternBytes(100000, 10);
    XRWTest::writeFile(scratch.file("source"), content);
    auto a = credentialsOf(*pki, "agent-a");
    auto c = credentialsOf(*pki, "agent-c");
    XRW::XRWAgentClient client(a, "127.0.0.1", agent->port(), pki->eid("agent-b"));
    std::uint64_t endpoint = 0;
    std::uint64_t expected = 0;
    ASSERT_EQ(0, client.open("File", "Serializer", "bytes", {{"path", scratch.file("source")}},
                             endpoint, expected, std::chrono::seconds(10)))
        << XRW::getErrorMessage();
    EXPECT_EQ(content.size(), expected);
    std::string token;
    std::uint16_t dataPort = 0;
    ASSERT_EQ(0, client.start(endpoint, token, dataPort, std::chrono::seconds(10)))
        << XRW::getErrorMessage();
    EXPECT_EQ(32u, token.size());

    // Reads the data connection made with `credentials` and `token` to its end: what came,
    // and whether it ended cleanly.
    auto drain = [&](XRW::XRWAgentCredentials& credentials, const std::string& sent, bool* clean) {
        boost::intrusive_ptr<XRW::XRWChannelEndSsl> pipe(new XRW::XRWChannelEndSsl());
        std::string got;
        *clean = false;
        if (client.openData(*pipe, credentials.getSslContext(), sent, dataPort,
                            std::chrono::seconds(10)) != 0) {
            return got;
        }
        char block[65536];
        for (int i = 0; i < 100000; ++i) {
            int n = pipe->read(block, sizeof block);
            if (n <= 0) {
                *clean = n == 0;
                break;
            }
            got.append(block, static_cast<std::size_t>(n));
        }
        return got;
    };
    struct Attempt {
        const char* name;
        XRW::XRWAgentCredentials* credentials;
        std::string token;
        bool accepted;
    };
    std::string forged = token;
    forged[0] = static_cast<char>(forged[0] ^ 1);
    const Attempt attempts[] = {
        {"another peer with the token", &c, token, false},
        {"the peer with a forged token", &a, forged, false},
        {"the peer with its token", &a, token, true},
        {"the peer replaying its token", &a, token, false},
    };
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.name);
        bool clean = false;
        std::string got = drain(*attempt.credentials, attempt.token, &clean);
        if (attempt.accepted) {
            EXPECT_TRUE(clean);
            EXPECT_TRUE(got == content);
        } else {
            EXPECT_FALSE(clean) << "a refused connection is cut, not ended";
            EXPECT_TRUE(got.empty());
        }
    }
    XRW::XRWAgentClient::Outcome outcome;
    ASSERT_EQ(0, client.wait(endpoint, outcome, std::chrono::seconds(10)));
    EXPECT_EQ(0, outcome.code) << outcome.text;
    // Requests on the endpoint from another peer are refused.
    XRW::XRWAgentClient other(c, "127.0.0.1", agent->port(), pki->eid("agent-b"));
    EXPECT_NE(0, other.finish(endpoint, outcome, std::chrono::seconds(10)));
    EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "belongs to another peer"));
    EXPECT_EQ(0, client.finish(endpoint, outcome, std::chrono::seconds(10)));
    EXPECT_TRUE(agent->waitFor("belongs to another peer", std::chrono::seconds(5)));
    EXPECT_EQ(std::string::npos, agent->text().find(token)) << "no token in a log line";
}

} // namespace

namespace {

// The descriptors of this process's established TCP connections to 127.0.0.1:`port`.
std::vector<int> socketsTo(std::uint16_t port) {
    std::set<std::string> inodes;
    std::istringstream table(XRWTest::readFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned>(port));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> peer >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (peer == remote && state == "01") {
            inodes.insert("socket:[" + inode + "]");
        }
    }
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && inodes.count(target.string()) != 0) {
            found.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A data connection made with `token`: null when it could not even be made. `refused` says
// whether the agent cut it at once (within 5 s) rather than keeping it for its transfer.
boost::intrusive_ptr<XRW::XRWChannelEndSsl> dataConnection(XRW::XRWAgentClient& client,
                                                           XRW::XRWAgentCredentials& credentials,
                                                           const std::string& token,
                                                           std::uint16_t port, bool* refused) {
    boost::intrusive_ptr<XRW::XRWChannelEndSsl> pipe(new XRW::XRWChannelEndSsl());
    if (client.openData(*pipe, credentials.getSslContext(), token, port,
                        std::chrono::seconds(10)) != 0) {
        *refused = true;
        return nullptr;
    }
    *refused = false;
    return pipe;
}

// Whether the agent cut `pipe` (it becomes readable with no data within `wait`) rather than
// keeping it silent for a transfer still waiting for the rest of its connections.
bool cutByTheAgent(XRW::XRWChannelEndSsl& pipe, std::chrono::milliseconds wait) {
    pollfd watch{pipe.getHandle()->descriptor(), POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(wait.count())) <= 0) {
        return false;
    }
    char byte;
    return pipe.read(&byte, 1) <= 0;
}

// Reads a striped stream over `pipes` to its end: what came, and whether it ended cleanly.
std::string drainStriped(const std::vector<boost::intrusive_ptr<XRW::XRWChannelEndSsl>>& pipes,
                         bool* clean) {
    boost::intrusive_ptr<XRW::XRWStripedChannelEnd> in(new XRW::XRWStripedChannelEnd(
        pipes, XRW::XRWStripedChannelEnd::Direction::Receive, "test receiver"));
    std::string got;
    std::vector<char> block(1 << 20);
    *clean = false;
    for (int i = 0; i < 100000; ++i) {
        unsigned long n = 0;
        if (in->blockedRead(block.data(), block.size(), &n) != 0) {
            break;
        }
        if (n == 0) {
            *clean = true;
            break;
        }
        got.append(block.data(), n);
    }
    in->closeHandle();
    return got;
}

} // namespace

// The data connections of this host's setting carry every byte, in each direction and
// between two agents, with a stream that is not a multiple of the chunk size and an empty
// one; the agents say how many connections each transfer used.
TEST_F(AgentHaul, EveryByteArrivesOverOneTwoAndEightDataConnectionsInEachDirection) {
    AgentProcess* third = startAgent("agent-c", eidList(*pki, {"agent-a", "agent-b"}));
    ASSERT_TRUE(third);
    XRWTest::ScratchDirectory scratch;
    const std::string content = XRWTest::patternBytes((5u << 20) + 12345, 21);
    XRWTest::writeFile(scratch.file("source"), content);
    XRWTest::writeFile(scratch.file("empty"), "");
    struct Case {
        unsigned connections;
        const char* from;
        const char* to;
        const char* source;
    };
    const Case cases[] = {
        {1, "agent-a", "agent-b", "source"}, {1, "agent-b", "agent-a", "source"},
        {1, "agent-b", "agent-c", "source"}, {2, "agent-a", "agent-b", "source"},
        {2, "agent-b", "agent-a", "source"}, {2, "agent-b", "agent-c", "source"},
        {8, "agent-a", "agent-b", "source"}, {8, "agent-b", "agent-a", "source"},
        {8, "agent-b", "agent-c", "source"}, {8, "agent-a", "agent-b", "empty"},
        {8, "agent-b", "agent-a", "empty"},  {8, "agent-b", "agent-c", "empty"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + " connections, " + c.from + " to " + c.to +
                     ", " + c.source);
        useConnections(c.connections);
        // The agent that accepts the data connections logs the transfer with its peer.
        const bool direct = std::string(c.to) == "agent-c";
        AgentProcess& acceptor = direct ? *third : *agent;
        const std::string used = pki->eid(direct ? "agent-b" : "agent-a").toString() + " over " +
                                 std::to_string(c.connections) + " data connection(s)";
        std::size_t before = acceptor.count(used, std::chrono::milliseconds(0));
        std::string destination = scratch.file("copy" + std::to_string(++index));
        std::string text;
        std::map<std::string, std::string> results;
        ASSERT_EQ(0, haul(c.from, scratch.file(c.source), c.to, destination, &text, {}, &results))
            << text << "\nagent-b: " << agent->text() << "\nagent-c: " << third->text();
        const std::string expected = XRWTest::readFile(scratch.file(c.source));
        EXPECT_TRUE(XRWTest::readFile(destination) == expected);
        EXPECT_EQ(std::to_string(expected.size()), results["bytes"]);
        EXPECT_EQ(before + 1, acceptor.count(used, std::chrono::milliseconds(300)))
            << acceptor.text();
    }
}

// Cutting one of a haul's data connections (its socket shut down in this process, as a
// network fault would) fails the whole haul in time: the destination stays as it was and no
// part of the stream is taken for all of it.
TEST_F(AgentHaul, ADataConnectionCutMidTransferFailsTheHaulInTimeAndLeavesTheDestination) {
    XRWTest::ScratchDirectory scratch;
    XRWTest::writeFile(scratch.file("source"), XRWTest::patternBytes(64u << 20, 22));
    const std::uint16_t dataPort = agent->dataPort();
    ASSERT_NE(0, dataPort) << agent->text();
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        unsigned connections;
        unsigned cut; // which connection
    };
    const Case cases[] = {
        {"remote to local, 4 connections", "agent-b", "agent-a", 4, 1},
        {"local to remote, 4 connections", "agent-a", "agent-b", 4, 3},
        {"remote to local, 1 connection", "agent-b", "agent-a", 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useConnections(c.connections);
        std::string destination = scratch.file(std::string("destination-") + c.from);
        XRWTest::writeFile(destination, "old content");
        std::string text;
        auto started = Clock::now();
        auto result = slowHaul(c.from, scratch.file("source"), c.to, destination, &text);
        std::vector<int> sockets;
        for (int i = 0; i < 500 && sockets.size() < c.connections; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            sockets = socketsTo(dataPort);
        }
        ASSERT_EQ(c.connections, sockets.size()) << "the haul's data connections did not come";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(0, ::shutdown(sockets[c.cut], SHUT_RDWR));
        ASSERT_NO_FATAL_FAILURE(expectFailedInTime(result, started, std::chrono::seconds(20), text,
                                                   destination, "one of its connections was cut"));
        EXPECT_FALSE(XRWTest::exists(destination + ".part"));
    }
    // The agent still serves.
    useConnections(4);
    XRWTest::writeFile(scratch.file("small"), XRWTest::patternBytes(3u << 20, 23));
    std::string text;
    EXPECT_EQ(0, haul("agent-b", scratch.file("small"), "agent-a", scratch.file("after"), &text))
        << text;
    EXPECT_EQ(XRWTest::readFile(scratch.file("small")), XRWTest::readFile(scratch.file("after")));
}

// Each of a transfer's connections has its own token: valid once, for the peer that asked,
// for its own transfer only; the transfer runs once its whole set has come.
TEST_F(AgentHaul, StripeTokensAreSingleUseAndBoundToTheirTransferAndPeer) {
    XRWTest::ScratchDirectory scratch;
    const std::string first = XRWTest::patternBytes((3u << 20) + 5, 24);
    const std::string second = XRWTest::patternBytes((2u << 20) + 9, 25);
    XRWTest::writeFile(scratch.file("first"), first);
    XRWTest::writeFile(scratch.file("second"), second);
    auto a = credentialsOf(*pki, "agent-a");
    auto c = credentialsOf(*pki, "agent-c");
    XRW::XRWAgentClient client(a, "127.0.0.1", agent->port(), pki->eid("agent-b"));
    std::uint64_t endpoints[2] = {0, 0};
    std::vector<std::string> tokens[2];
    std::uint16_t dataPort = 0;
    const char* files[2] = {"first", "second"};
    for (int e = 0; e < 2; ++e) {
        std::uint64_t expected = 0;
        ASSERT_EQ(0, client.open("File", "Serializer", "bytes", {{"path", scratch.file(files[e])}},
                                 endpoints[e], expected, std::chrono::seconds(10)))
            << XRW::getErrorMessage();
        ASSERT_EQ(0, client.start(endpoints[e], 2, tokens[e], dataPort, std::chrono::seconds(10)))
            << XRW::getErrorMessage();
        ASSERT_EQ(2u, tokens[e].size());
        EXPECT_EQ(32u, tokens[e][0].size());
        EXPECT_NE(tokens[e][0], tokens[e][1]);
    }
    std::vector<boost::intrusive_ptr<XRW::XRWChannelEndSsl>> sets[2];
    struct Attempt {
        const char* name;
        XRW::XRWAgentCredentials* credentials;
        std::string token;
        int set; // the transfer it joins, or -1: refused
    };
    const Attempt attempts[] = {
        {"another peer with connection 2's token", &c, tokens[0][1], -1},
        {"connection 1 of the first transfer", &a, tokens[0][0], 0},
        {"connection 1's token again while its transfer waits", &a, tokens[0][0], -1},
        {"connection 1 of the second transfer", &a, tokens[1][0], 1},
        {"connection 2 of the first transfer", &a, tokens[0][1], 0},
        {"connection 2's token replayed", &a, tokens[0][1], -1},
        {"the first transfer's used token for the second", &a, tokens[0][0], -1},
        {"connection 2 of the second transfer", &a, tokens[1][1], 1},
    };
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.name);
        bool refused = false;
        auto pipe = dataConnection(client, *attempt.credentials, attempt.token, dataPort, &refused);
        if (attempt.set < 0) {
            EXPECT_TRUE(refused || cutByTheAgent(*pipe, std::chrono::seconds(5)));
            continue;
        }
        ASSERT_FALSE(refused) << XRW::getErrorMessage();
        sets[attempt.set].push_back(pipe);
        if (sets[attempt.set].size() == 1) {
            EXPECT_FALSE(cutByTheAgent(*pipe, std::chrono::milliseconds(300)))
                << "the first connection of a set waits for the rest";
            continue;
        }
        bool clean = false;
        std::string got = drainStriped(sets[attempt.set], &clean);
        EXPECT_TRUE(clean);
        EXPECT_TRUE(got == (attempt.set == 0 ? first : second))
            << got.size() << " bytes came for transfer " << attempt.set;
    }
    for (int e = 0; e < 2; ++e) {
        XRW::XRWAgentClient::Outcome outcome;
        ASSERT_EQ(0, client.wait(endpoints[e], outcome, std::chrono::seconds(10)));
        EXPECT_EQ(0, outcome.code) << outcome.text;
        EXPECT_EQ(0, client.finish(endpoints[e], outcome, std::chrono::seconds(10)));
    }
    EXPECT_TRUE(agent->waitFor("unknown, used or expired data token", std::chrono::seconds(5)));
    EXPECT_TRUE(agent->waitFor("belongs to another peer", std::chrono::seconds(5)));
    for (const auto& set : tokens) {
        for (const auto& token : set) {
            EXPECT_EQ(std::string::npos, agent->text().find(token)) << "no token in a log line";
        }
    }
}

// More connections than a transfer may have, than this host's setting allows, or than the
// agent allows a peer are refused with the reason, and nothing is written; a peer's
// running connections count against its limit.
TEST_F(AgentHaul, MoreDataConnectionsThanAllowedAreRefusedWithTheReason) {
    AgentProcess* strict = startAgent("agent-b", pki->eid("agent-a").toString(),
                                      "/system/agent/max_connections_per_peer = 3\n");
    ASSERT_TRUE(strict);
    XRWTest::ScratchDirectory scratch;
    const std::string content = XRWTest::patternBytes(32u << 20, 26);
    XRWTest::writeFile(scratch.file("source"), content);
    struct Case {
        unsigned connections;
        const char* from;
        const char* to;
        const char* reason;
    };
    const Case cases[] = {
        {17, "agent-a", "agent-b", "from 1 to 16"},
        {0, "agent-b", "agent-a", "from 1 to 16"},
        {4, "agent-a", "agent-b", "max_connections_per_peer"},
        {4, "agent-b", "agent-a", "max_connections_per_peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.connections) + " connections, " + c.from + " to " + c.to);
        useConnections(c.connections);
        std::string destination = scratch.file("destination");
        XRWTest::writeFile(destination, "old content");
        std::string text;
        EXPECT_NE(0, haul(c.from, scratch.file("source"), c.to, destination, &text));
        EXPECT_NE(std::string::npos, text.find(c.reason)) << text;
        EXPECT_EQ("old content", XRWTest::readFile(destination));
        EXPECT_FALSE(XRWTest::exists(destination + ".part"));
    }

    // Asked of the agent directly: more than 16 for one transfer, and a second transfer
    // while the first holds the peer's connections.
    auto a = credentialsOf(*pki, "agent-a");
    XRW::XRWAgentClient client(a, "127.0.0.1", strict->port(), pki->eid("agent-b"));
    std::uint64_t endpoints[2] = {0, 0};
    std::uint64_t expected = 0;
    for (auto& endpoint : endpoints) {
        ASSERT_EQ(0, client.open("File", "Serializer", "bytes", {{"path", scratch.file("source")}},
                                 endpoint, expected, std::chrono::seconds(10)))
            << XRW::getErrorMessage();
    }
    std::vector<std::string> tokens[2];
    std::uint16_t dataPort = 0;
    EXPECT_NE(0, client.start(endpoints[0], 17, tokens[0], dataPort, std::chrono::seconds(10)));
    EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "1 to 16")) << XRW::getErrorMessage();
    ASSERT_EQ(0, client.start(endpoints[0], 2, tokens[0], dataPort, std::chrono::seconds(10)))
        << XRW::getErrorMessage() << "\n"
        << "a refused start leaves the endpoint unstarted";
    ASSERT_EQ(0, client.start(endpoints[1], 2, tokens[1], dataPort, std::chrono::seconds(10)))
        << XRW::getErrorMessage();
    std::vector<boost::intrusive_ptr<XRW::XRWChannelEndSsl>> running;
    for (const auto& token : tokens[0]) {
        bool refused = false;
        running.push_back(dataConnection(client, a, token, dataPort, &refused));
        ASSERT_FALSE(refused) << XRW::getErrorMessage();
    }
    // The first transfer holds 2 of the peer's 3 connections (its source waits for a reader):
    // the second, which needs 2, is refused, and its token stays valid.
    bool refused = false;
    auto early = dataConnection(client, a, tokens[1][0], dataPort, &refused);
    EXPECT_TRUE(refused || cutByTheAgent(*early, std::chrono::seconds(5)));
    EXPECT_TRUE(strict->waitFor("data connections running already", std::chrono::seconds(5)))
        << strict->text();
    // A haul that finds the peer's connections taken fails at once with that reason, not
    // when its tokens expire.
    useConnections(2);
    for (const char* from : {"agent-a", "agent-b"}) {
        SCOPED_TRACE(std::string("while the connections are taken, from ") + from);
        std::string destination = scratch.file("taken");
        XRWTest::writeFile(destination, "old content");
        std::string text;
        auto started = Clock::now();
        EXPECT_NE(0,
                  haul(from, scratch.file("source"),
                       from == std::string("agent-a") ? "agent-b" : "agent-a", destination, &text));
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
        EXPECT_NE(std::string::npos, text.find("data connections running already")) << text;
        EXPECT_EQ("old content", XRWTest::readFile(destination));
        EXPECT_FALSE(XRWTest::exists(destination + ".part"));
    }
    bool clean = false;
    EXPECT_TRUE(drainStriped(running, &clean) == content);
    EXPECT_TRUE(clean);
    XRW::XRWAgentClient::Outcome outcome;
    ASSERT_EQ(0, client.wait(endpoints[0], outcome, std::chrono::seconds(10)));
    std::vector<boost::intrusive_ptr<XRW::XRWChannelEndSsl>> later;
    for (const auto& token : tokens[1]) {
        later.push_back(dataConnection(client, a, token, dataPort, &refused));
        ASSERT_FALSE(refused) << XRW::getErrorMessage();
    }
    EXPECT_TRUE(drainStriped(later, &clean) == content);
    EXPECT_TRUE(clean);
    for (auto endpoint : endpoints) {
        EXPECT_EQ(0, client.finish(endpoint, outcome, std::chrono::seconds(10)));
    }
}

// A transfer whose connections have not all come holds nothing once its endpoint is
// finished: the ones that came are cut, the sink drops its temporary, and the peer's
// connections are free for the next transfer.
TEST_F(AgentHaul, APartialSetOfConnectionsIsCutWhenItsEndpointIsFinished) {
    AgentProcess* limited = startAgent("agent-b", pki->eid("agent-a").toString(),
                                       "/system/agent/max_connections_per_peer = 3\n", false);
    ASSERT_TRUE(limited);
    XRWTest::ScratchDirectory scratch;
    auto a = credentialsOf(*pki, "agent-a");
    XRW::XRWAgentClient client(a, "127.0.0.1", limited->port(), pki->eid("agent-b"));
    std::uint64_t endpoint = 0;
    std::uint64_t expected = 0;
    ASSERT_EQ(0, client.open("File", "Deserializer", "bytes", {{"path", scratch.file("first")}},
                             endpoint, expected, std::chrono::seconds(10)))
        << XRW::getErrorMessage();
    std::vector<std::string> tokens;
    std::uint16_t dataPort = 0;
    ASSERT_EQ(0, client.start(endpoint, 3, tokens, dataPort, std::chrono::seconds(10)))
        << XRW::getErrorMessage();
    std::vector<boost::intrusive_ptr<XRW::XRWChannelEndSsl>> parked;
    for (int k = 0; k < 2; ++k) {
        bool refused = false;
        parked.push_back(dataConnection(client, a, tokens[k], dataPort, &refused));
        ASSERT_FALSE(refused) << XRW::getErrorMessage();
    }
    EXPECT_FALSE(cutByTheAgent(*parked[0], std::chrono::milliseconds(300)));
    EXPECT_TRUE(XRWTest::exists(scratch.file("first.part")));
    XRW::XRWAgentClient::Outcome outcome;
    EXPECT_EQ(0, client.finish(endpoint, outcome, std::chrono::seconds(10)))
        << XRW::getErrorMessage();
    for (auto& pipe : parked) {
        EXPECT_TRUE(cutByTheAgent(*pipe, std::chrono::seconds(5)));
    }
    EXPECT_FALSE(XRWTest::exists(scratch.file("first.part")));

    // All three of the peer's connections are free again.
    const std::string content = XRWTest::patternBytes((2u << 20) + 1, 27);
    ASSERT_EQ(0, client.open("File", "Deserializer", "bytes", {{"path", scratch.file("second")}},
                             endpoint, expected, std::chrono::seconds(10)))
        << XRW::getErrorMessage();
    ASSERT_EQ(0, client.start(endpoint, 3, tokens, dataPort, std::chrono::seconds(10)))
        << XRW::getErrorMessage();
    std::vector<boost::intrusive_ptr<XRW::XRWChannelEndSsl>> pipes;
    for (const auto& token : tokens) {
        bool refused = false;
        pipes.push_back(dataConnection(client, a, token, dataPort, &refused));
        ASSERT_FALSE(refused) << XRW::getErrorMessage();
    }
    boost::intrusive_ptr<XRW::XRWStripedChannelEnd> out(new XRW::XRWStripedChannelEnd(
        pipes, XRW::XRWStripedChannelEnd::Direction::Send, "test sender"));
    std::string data = content;
    unsigned long moved = 0;
    EXPECT_EQ(0, out->blockedWrite(&data[0], data.size(), &moved));
    EXPECT_EQ(0, out->finish()) << XRW::getErrorMessage() << "\n" << limited->text();
    out->closeHandle();
    ASSERT_EQ(0, client.wait(endpoint, outcome, std::chrono::seconds(10)));
    EXPECT_EQ(0, outcome.code) << outcome.text;
    ASSERT_EQ(0, client.complete(endpoint, outcome, std::chrono::seconds(10)));
    EXPECT_EQ(0, outcome.code) << outcome.text;
    EXPECT_TRUE(XRWTest::readFile(scratch.file("second")) == content);
    EXPECT_EQ(0, client.finish(endpoint, outcome, std::chrono::seconds(10)));
}

// Between two agents over 4 connections, the source's agent killed mid-transfer: the sink's
// agent sees its connections cut, fails the transfer and drops its temporary, and the haul
// fails in time with the destination as it was.
TEST_F(AgentHaul, SourceAgentKilledMidStripedTransferLeavesTheOtherAgentsDestination) {
    AgentProcess* third = startAgent("agent-c", eidList(*pki, {"agent-a", "agent-b"}));
    ASSERT_TRUE(third);
    useConnections(4);
    XRWTest::ScratchDirectory scratch;
    XRWTest::writeFile(scratch.file("source"), XRWTest::patternBytes(64u << 20, 28));
    XRWTest::writeFile(scratch.file("destination"), "old content");
    std::string text;
    auto started = Clock::now();
    auto result =
        slowHaul("agent-b", scratch.file("source"), "agent-c", scratch.file("destination"), &text);
    ASSERT_TRUE(third->waitFor("over 4 data connection(s)", std::chrono::seconds(10)))
        << third->text();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(-2, agent->stop(SIGKILL, std::chrono::seconds(10)));
    ASSERT_NO_FATAL_FAILURE(expectFailedInTime(result, started, std::chrono::seconds(30), text,
                                               scratch.file("destination"),
                                               "the source's agent was killed"));
    // The sink's agent gives the transfer up by itself and drops its temporary.
    for (int i = 0; i < 100 && XRWTest::exists(scratch.file("destination.part")); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(XRWTest::exists(scratch.file("destination.part"))) << third->text();
}
