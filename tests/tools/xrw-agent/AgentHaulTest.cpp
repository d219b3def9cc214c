// SPDX-License-Identifier: Apache-2.0
// Hauls between this process (the host that runs the control, EID agent-a) and an xrw-agent
// process (agent-b) on loopback: a file local->remote and remote->local with every byte
// checked, a failing remote source and an unusable remote destination (the reason comes
// back, nothing is left behind), an agent killed mid-haul (the haul fails within its time,
// the destination stays as it was), and data tokens that are single-use and bound to the
// peer that asked for them.
#include "tests/support/HaulProcess.h"
#include "tests/tls/TlsTestSupport.h"
#include "tests/tools/xrw-agent/AgentTestSupport.h"
#include "tests/tools/xrw-agent/RemoteFileControl.h"

#include "xrw/agent/XRWAgentClient.h"
#include "xrw/agent/XRWAgentClientPool.h"
#include "xrw/agent/XRWAgentCredentials.h"
#include "xrw/agent/XRWAgentEndpoints.h"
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

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using boost::intrusive_ptr;
using XRW::XRWEID;
using XRWTest::AgentProcess;
using XRWTest::TestPki;

using XRWTest::RemoteFileControl;

class AgentHaul : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pki = new TestPki();
        if (!pki->ok()) {
            return;
        }
        std::filesystem::create_directory(pki->file("modules"));
        std::filesystem::copy_file(XRW_AGENT_TEST_MODULE, pki->file("modules/agent-test.so"));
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
        delete pki;
        pki = nullptr;
    }
    void SetUp() override {
        XRW_SKIP_WHERE_GRPC_CANNOT_RUN();
        ASSERT_TRUE(pki->ok());
        agent = std::make_unique<AgentProcess>(XRWTest::writeAgentConfig(
            *pki, "agent-b", std::to_string(++configs),
            pki->eid("agent-a").toString() + " " + pki->eid("agent-c").toString(),
            pki->file("modules")));
        ASSERT_TRUE(agent->waitFor("as EID", std::chrono::seconds(20))) << agent->text();
        ASSERT_NE(0, agent->port());
        // This process is agent-a; agent-b is reached at the agent's port.
        XRW::XRWConfigurationStore store;
        store.m_settings["/system/agent/eid"] = pki->eid("agent-a").toString();
        store.m_settings["/system/tls/certificate"] = pki->file("agent-a.crt");
        store.m_settings["/system/tls/key"] = pki->file("agent-a.key");
        store.m_settings["/system/tls/ca"] = pki->file("ca.crt");
        store.m_mappings[pki->eid("agent-b")] =
            XRW::XRWConnectionInfo("tls", "127.0.0.1", agent->port());
        XRW::XRWConfigurationStore::install(store);
    }
    void TearDown() override { agent.reset(); }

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
        boost::shared_ptr<XRW::XRWParameterRecord> sourceParams(new XRW::XRWParameterRecord());
        sourceParams->set("path", source);
        for (const auto& entry : sourceExtra) {
            sourceParams->set(entry.first, entry.second);
        }
        boost::shared_ptr<XRW::XRWParameterRecord> destinationParams(new XRW::XRWParameterRecord());
        destinationParams->set("path", destination);
        boost::shared_ptr<XRW::XRWConnectionInfo> info(new XRW::XRWConnectionInfo());
        int code = control->start(info, sourceParams, info, destinationParams);
        *text = XRW::getErrorMessage();
        if (results != nullptr) {
            *results = destinationParams->values();
        }
        return code;
    }

    static TestPki* pki;
    static XRW::XRWModuleLoader* loader;
    static int configs;
    std::unique_ptr<AgentProcess> agent;
};

TestPki* AgentHaul::pki = nullptr;
XRW::XRWModuleLoader* AgentHaul::loader = nullptr;
int AgentHaul::configs = 0;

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
    auto result = std::async(std::launch::async, [&] {
        return haul("agent-b", scratch.file("source"), "agent-a", scratch.file("destination"),
                    &text, {{"delay_ms", "20"}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(-2, agent->stop(SIGKILL, std::chrono::seconds(10)));
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(20)))
        << "the haul did not end after its agent was killed";
    EXPECT_NE(0, result.get());
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ("old content", XRWTest::readFile(scratch.file("destination")));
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
    AgentProcess busy(XRWTest::writeAgentConfig(
        *pki, "agent-b", "busy", pki->eid("agent-a").toString(), pki->file("modules"),
        "/system/agent/max_hauls = 128\n/system/agent/max_connections_per_peer = 64\n"));
    ASSERT_TRUE(busy.waitFor("as EID", std::chrono::seconds(20))) << busy.text();
    XRW::XRWConfigurationStore::setMapping(pki->eid("agent-b"),
                                           XRW::XRWConnectionInfo("tls", "127.0.0.1", busy.port()));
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
    std::string error;
    ASSERT_TRUE(
        a.load(pki->file("agent-a.crt"), pki->file("agent-a.key"), pki->file("ca.crt"), &error))
        << error;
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

// The bytes this process has read through system calls (/proc/self/io's rchar).
std::uint64_t bytesReadByThisProcess() {
    std::string io = XRWTest::readFile("/proc/self/io");
    std::size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// Both endpoints on other hosts: the source's agent sends to the sink's agent directly,
// and the bytes never pass through this process (which only runs the control).
TEST_F(AgentHaul, RemoteToRemoteGoesDirectlyBetweenTheTwoAgents) {
    AgentProcess third(XRWTest::writeAgentConfig(*pki, "agent-c", "third",
                                                 pki->eid("agent-a").toString() + " " +
                                                     pki->eid("agent-b").toString(),
                                                 pki->file("modules")));
    ASSERT_TRUE(third.waitFor("as EID", std::chrono::seconds(20))) << third.text();
    XRW::XRWConfigurationStore::setMapping(
        pki->eid("agent-c"), XRW::XRWConnectionInfo("tls", "127.0.0.1", third.port()));
    XRWTest::ScratchDirectory scratch;
    const std::string content = XRWTest::patternBytes(32u << 20, 12);
    XRWTest::writeFile(scratch.file("source"), content);
    std::uint64_t before = bytesReadByThisProcess();
    std::string text;
    std::map<std::string, std::string> results;
    ASSERT_EQ(0, haul("agent-b", scratch.file("source"), "agent-c", scratch.file("copy"), &text, {},
                      &results))
        << text << "\nagent-b: " << agent->text() << "\nagent-c: " << third.text();
    std::uint64_t read = bytesReadByThisProcess() - before;
    EXPECT_TRUE(XRWTest::readFile(scratch.file("copy")) == content);
    EXPECT_EQ(std::to_string(content.size()), results["bytes"]);
    EXPECT_LT(read, 1u << 20) << "the haul's bytes passed through the control's process";
    EXPECT_TRUE(agent->waitFor("Push of endpoint", std::chrono::seconds(5))) << agent->text();

    // A sink's agent that refuses the source's agent (not on its allow list) fails the haul
    // with the reason, and nothing is written.
    AgentProcess strict(XRWTest::writeAgentConfig(
        *pki, "agent-c", "strict", pki->eid("agent-a").toString(), pki->file("modules")));
    ASSERT_TRUE(strict.waitFor("as EID", std::chrono::seconds(20))) << strict.text();
    XRW::XRWConfigurationStore::setMapping(
        pki->eid("agent-c"), XRW::XRWConnectionInfo("tls", "127.0.0.1", strict.port()));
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
    AgentProcess idleAgent(XRWTest::writeAgentConfig(
        *pki, "agent-b", "idle", pki->eid("agent-a").toString(), pki->file("modules"),
        "/system/agent/idle_timeout = 1\n/system/agent/max_hauls = 1\n"));
    ASSERT_TRUE(idleAgent.waitFor("as EID", std::chrono::seconds(20))) << idleAgent.text();
    XRW::XRWAgentCredentials a;
    std::string error;
    ASSERT_TRUE(
        a.load(pki->file("agent-a.crt"), pki->file("agent-a.key"), pki->file("ca.crt"), &error))
        << error;
    XRW::XRWAgentClient client(a, "127.0.0.1", idleAgent.port(), pki->eid("agent-b"));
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
    ASSERT_TRUE(idleAgent.waitFor("left idle by their peer", std::chrono::seconds(10)))
        << idleAgent.text();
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
    auto credentialsOf = [&](const std::string& name) {
        XRW::XRWAgentCredentials made;
        std::string error;
        EXPECT_TRUE(made.load(pki->file(name + ".crt"), pki->file(name + ".key"),
                              pki->file("ca.crt"), &error))
            << error;
        return made;
    };
    auto a = credentialsOf("agent-a");
    auto c = credentialsOf("agent-c");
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
