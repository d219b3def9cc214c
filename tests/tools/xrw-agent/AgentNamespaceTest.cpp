// SPDX-License-Identifier: Apache-2.0
// Hauls between hosts that the test makes itself: one network namespace per host (a, b, c),
// joined by a bridge in a namespace of its own, with addresses of the documentation range
// 192.0.2.0/24 that exist only inside them. agent-b and agent-c run in their hosts; the
// control (agent-a) runs in a child process that enters host a. Files go between hosts
// with every byte checked; a partition made with nftables in the middle of a haul and an
// agent killed mid-haul fail the haul within its time, leave the destination as it was and
// leave no descriptor or temporary behind on the side that survives.
//
// The namespaces are named "xrw-ns-<pid>-<host>"; at start, those of an earlier run whose
// process is gone are removed, and the fixture removes its own on every path. The tests
// skip with the reason where namespaces or nftables cannot be made.
#include "tests/support/AgentTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/RemoteFileControl.h"
#include "tests/support/TlsTestSupport.h"

#include "xrw/agent/client/XRWAgentEndpoints.h"
#include "xrw/agent/client/XRWRemoteSessionOptions.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWModuleLoader.h"
#include "xrw/module/XRWParameterRecord.h"
#include "xrw/runtime/XRWAgentAccessProvider.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamHaulControl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using boost::intrusive_ptr;
using XRW::XRWEID;
using XRWTest::AgentProcess;

const char* const kPrefix = "xrw-ns-";

// Reads `fd` to its end and closes it; kills `child` (a process id, never -1 or 0) when
// `deadline` passes first.
std::string readToEnd(int fd, pid_t child, Clock::time_point deadline) {
    std::string text;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd watch{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&watch, 1, static_cast<int>(left.count())) <= 0) {
            if (child > 0) {
                ::kill(child, SIGKILL);
            }
            break;
        }
        char buffer[4096];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// What a command printed and how it ended (-1: killed, or not ended in its time).
struct CommandResult {
    int code = -1;
    std::string output;
};

// Runs `argv` (searched in PATH) inside the network namespace `netns` (a path; empty for
// this process's own), standard output and error captured, for at most `limit`.
CommandResult command(const std::vector<std::string>& argv, const std::string& netns = "",
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    CommandResult result;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        result.output = std::strerror(errno);
        return result;
    }
    pid_t child = ::fork();
    if (child == 0) {
        if (!netns.empty() && !XRWTest::enterNetworkNamespace(netns)) {
            ::_exit(126);
        }
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(out[1]);
    if (child < 0) {
        ::close(out[0]);
        result.output = std::strerror(errno);
        return result;
    }
    result.output = readToEnd(out[0], child, Clock::now() + limit);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The hosts of one test: a namespace per host, one for the bridge that joins them. Host i
// (from 0) has address 192.0.2.(i+1) on its eth0. The destructor removes every namespace
// (and with them the bridge, the veth pairs and the nftables tables inside).
class TestNetwork {
public:
    explicit TestNetwork(const std::vector<std::string>& hosts) {
        removeLeftovers();
        if (::geteuid() != 0) {
            m_reason = "not root: network namespaces cannot be made";
            return;
        }
        std::string base = kPrefix + std::to_string(::getpid()) + "-";
        if (!add(base + "hub")) {
            return;
        }
        m_hub = base + "hub";
        if (!ip({"-n", m_hub, "link", "add", "br0", "type", "bridge"}) ||
            !ip({"-n", m_hub, "link", "set", "br0", "up"})) {
            return;
        }
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            std::string name = base + hosts[i];
            std::string port = "v" + std::to_string(i);
            std::string address = "192.0.2." + std::to_string(i + 1);
            if (!add(name) ||
                !ip({"-n", m_hub, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                     "netns", name}) ||
                !ip({"-n", m_hub, "link", "set", port, "master", "br0", "up"}) ||
                !ip({"-n", name, "addr", "add", address + "/24", "dev", "eth0"}) ||
                !ip({"-n", name, "link", "set", "eth0", "up"}) ||
                !ip({"-n", name, "link", "set", "lo", "up"})) {
                return;
            }
            m_hosts[hosts[i]] = {name, address};
        }
        m_ready = true;
    }
    ~TestNetwork() {
        for (const std::string& name : m_made) {
            command({"ip", "netns", "delete", name});
        }
    }
    TestNetwork(const TestNetwork&) = delete;
    TestNetwork& operator=(const TestNetwork&) = delete;

    bool ready() const { return m_ready; }
    const std::string& reason() const { return m_reason; }
    std::string path(const std::string& host) const {
        return "/run/netns/" + m_hosts.at(host).first;
    }
    const std::string& address(const std::string& host) const { return m_hosts.at(host).second; }

    // Cuts `host` off: every packet in or out of it is dropped (an nftables table in its
    // namespace). Empty, or why it could not be done.
    std::string cut(const std::string& host) {
        auto done = command({"nft", "add table inet xrw_cut; "
                                    "add chain inet xrw_cut in { type filter hook input priority "
                                    "0; policy drop; }; "
                                    "add chain inet xrw_cut out { type filter hook output "
                                    "priority 0; policy drop; }"},
                            path(host));
        return done.code == 0 ? "" : "nft: " + done.output;
    }
    void heal(const std::string& host) {
        command({"nft", "delete", "table", "inet", "xrw_cut"}, path(host));
    }

    // Removes the namespaces of earlier runs whose process is gone (a crashed run).
    static void removeLeftovers() {
        auto listed = command({"ip", "netns", "list"});
        std::istringstream lines(listed.output);
        std::string line;
        for (int i = 0; i < 1000 && std::getline(lines, line); ++i) {
            std::string name = line.substr(0, line.find(' '));
            if (name.rfind(kPrefix, 0) != 0) {
                continue;
            }
            pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + std::strlen(kPrefix)));
            if (owner > 0 && ::kill(owner, 0) != 0 && errno == ESRCH) {
                command({"ip", "netns", "delete", name});
            }
        }
    }

private:
    bool add(const std::string& name) {
        auto done = command({"ip", "netns", "add", name});
        if (done.code != 0) {
            m_reason = "cannot make a network namespace (ip netns add): " + done.output;
            return false;
        }
        m_made.push_back(name);
        return true;
    }
    bool ip(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto done = command(argv);
        if (done.code != 0) {
            m_reason = "ip " + args[2] + " " + args[3] + ": " + done.output;
            return false;
        }
        return true;
    }

    std::vector<std::string> m_made;
    std::string m_hub;
    std::map<std::string, std::pair<std::string, std::string>> m_hosts;
    bool m_ready = false;
    std::string m_reason;
};

using XRWTest::RemoteFileControl;

// One haul as host a runs it.
struct HaulRequest {
    std::string from;
    std::string source;
    std::string to;
    std::string destination;
    std::map<std::string, std::string> sourceExtra;
    unsigned timeoutSeconds = 0; // 0: none
    unsigned connections = 1;    // data connections per transfer
};

struct HaulOutcome {
    bool ended = false; // the control process reported in time
    int code = -1;
    std::string text;
    std::chrono::milliseconds took{0};
    std::uint64_t bytesRead = 0; // what the control process read through system calls
};

// The number of open descriptors of process `pid`.
int descriptorsOf(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(listing);
    return count;
}

class AgentNamespace : public XRWTest::AgentSuite {
protected:
    static void SetUpTestSuite() {
        AgentSuite::SetUpTestSuite();
        makeModuleDirectory(XRW_AGENT_TEST_MODULE, "agent-test.so");
    }

    void SetUp() override {
        XRW_SKIP_WHERE_GRPC_CANNOT_RUN();
        ASSERT_TRUE(pki->ok());
        network = std::make_unique<TestNetwork>(std::vector<std::string>{"a", "b", "c"});
        if (!network->ready()) {
            GTEST_SKIP() << network->reason();
        }
    }
    void TearDown() override {
        agents.clear();
        network.reset();
    }

    // Starts the agent of `host` (agent-b or agent-c) in its namespace, allowing the others.
    AgentProcess& startAgent(const std::string& host) {
        auto agent = std::make_unique<AgentProcess>(
            agentConfig("agent-" + host, XRWTest::eidList(*pki, {"agent-a", "agent-b", "agent-c"}),
                        "/system/agent/listen = " + network->address(host) + "\n"),
            network->path(host));
        EXPECT_TRUE(agent->waitFor("as EID", std::chrono::seconds(20))) << agent->text();
        EXPECT_NE(std::string::npos, agent->text().find("Listening on " + network->address(host)))
            << agent->text();
        ports[host] = agent->port();
        agents[host] = std::move(agent);
        return *agents[host];
    }

    // Runs `request` from host a in a child process (which enters a's namespace before it
    // touches the network, loads the test module and runs the haul); waits at most `limit`.
    HaulOutcome haul(const HaulRequest& request,
                     std::chrono::milliseconds limit = std::chrono::seconds(40)) {
        HaulOutcome outcome;
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) {
            outcome.text = "pipe2 failed";
            return outcome;
        }
        auto started = Clock::now();
        pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(report[0]);
            std::string line = runControl(request);
            ssize_t ignored = ::write(report[1], line.data(), line.size());
            (void)ignored;
            ::_exit(0);
        }
        ::close(report[1]);
        std::string text = readToEnd(report[0], child, started + limit);
        ::waitpid(child, nullptr, 0);
        outcome.took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        std::istringstream fields(text);
        unsigned long long read = 0;
        if (fields >> outcome.code >> read) {
            outcome.ended = true;
            outcome.bytesRead = read;
            std::getline(fields, outcome.text);
        }
        return outcome;
    }

    // The control's side, in the child: "CODE BYTES-READ TEXT".
    std::string runControl(const HaulRequest& request) {
        if (!XRWTest::enterNetworkNamespace(network->path("a"))) {
            return "-1 0 cannot enter host a's namespace";
        }
        XRW::XRWModuleLoader loader;
        auto loaded = loader.load(XRW_AGENT_TEST_MODULE);
        std::string error;
        XRW::XRWRemoteSessionOptions options;
        options.dataConnections = request.connections;
        if (!loaded.ok || !XRW::XRWAgentEndpoints::registerCreators(XRW::XRWHaulKind::File, "bytes",
                                                                    &error, options)) {
            return "-1 0 cannot load the test module: " + loaded.reason + error;
        }
        XRW::XRWConfigurationStore store = XRWTest::hostStore(*pki, "agent-a");
        for (const auto& entry : ports) {
            store.m_mappings[pki->eid("agent-" + entry.first)] =
                XRW::XRWConnectionInfo("tls", network->address(entry.first), entry.second);
        }
        XRW::XRWConfigurationStore::install(store);
        boost::intrusive_ptr<XRW::XRWAgentAccessProvider> provider(
            new XRW::XRWAgentAccessProvider(pki->eid("agent-a")));
        auto control = std::make_shared<RemoteFileControl>(
            provider, pki->eid("agent-" + request.from), pki->eid("agent-" + request.to));
        if (request.timeoutSeconds > 0) {
            control->timeout(request.timeoutSeconds, false);
        }
        std::uint64_t before = XRWTest::bytesReadByThisProcess();
        int code = control->run(request.source, request.sourceExtra, request.destination);
        std::string text = XRW::getErrorMessage();
        std::uint64_t read = XRWTest::bytesReadByThisProcess() - before;
        for (char& c : text) {
            if (c == '\n') {
                c = ' ';
            }
        }
        return std::to_string(code) + " " + std::to_string(read) + " " + text;
    }

    // Runs `request` on a thread; the future's value is its outcome.
    std::future<HaulOutcome> haulAsync(const HaulRequest& request) {
        return std::async(std::launch::async, [this, request] { return haul(request); });
    }

    // Waits (bounded) until `path` has at least one byte: the haul is under way.
    static bool waitForBytes(const std::string& path, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            struct stat status;
            if (::stat(path.c_str(), &status) == 0 && status.st_size > 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits (bounded) until process `pid` holds at most `count` descriptors; its last count.
    static int waitForDescriptors(pid_t pid, int count, std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        int now = descriptorsOf(pid);
        while (now > count && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            now = descriptorsOf(pid);
        }
        return now;
    }

    // The settled descriptor count of `pid` (the same twice, 200 ms apart, within 5 s).
    static int settledDescriptors(pid_t pid) {
        int last = descriptorsOf(pid);
        for (int i = 0; i < 25; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            int now = descriptorsOf(pid);
            if (now == last) {
                break;
            }
            last = now;
        }
        return last;
    }

    // A haul of 64 MiB from agent-b to agent-c's "destination" (holding "old content"), with
    // `deadline` seconds, cut in the middle: once agent-c writes, `host` is cut off. Before
    // that a small haul warms the agents up, and agent-c's settled descriptor count is taken.
    struct CutHaul {
        std::future<HaulOutcome> running;
        int sinkDescriptors = 0;
        std::string cannotCut; // why no partition could be made, or empty
    };
    CutHaul haulCutMidway(XRWTest::ScratchDirectory& scratch, AgentProcess& sink,
                          const std::string& host, unsigned deadline) {
        CutHaul cut;
        XRWTest::writeFile(scratch.file("small"), XRWTest::patternBytes(100000, 22));
        XRWTest::writeFile(scratch.file("source"), XRWTest::patternBytes(64u << 20, 23));
        XRWTest::writeFile(scratch.file("destination"), "old content");
        // A first haul, so that what the agent makes once (threads, their descriptors) is made.
        auto warm = haul({"b", scratch.file("small"), "c", scratch.file("warm"), {}, 0});
        EXPECT_EQ(0, warm.code) << warm.text;
        cut.sinkDescriptors = settledDescriptors(sink.pid());
        EXPECT_GT(cut.sinkDescriptors, 0);
        cut.running = haulAsync({"b",
                                 scratch.file("source"),
                                 "c",
                                 scratch.file("destination"),
                                 {{"delay_ms", "20"}},
                                 deadline});
        EXPECT_TRUE(waitForBytes(scratch.file("destination.part"), std::chrono::seconds(10)))
            << "the haul did not start";
        cut.cannotCut = network->cut(host);
        if (!cut.cannotCut.empty()) {
            cut.running.wait();
        }
        return cut;
    }

    std::unique_ptr<TestNetwork> network;
    std::map<std::string, std::unique_ptr<AgentProcess>> agents;
    std::map<std::string, std::uint16_t> ports;
};

TEST_F(AgentNamespace, FilesGoBetweenHostsWithEveryByte) {
    startAgent("b");
    startAgent("c");
    ASSERT_FALSE(HasFailure());
    XRWTest::ScratchDirectory scratch;
    const std::string content = XRWTest::patternBytes((9u << 20) + 5, 21);
    XRWTest::writeFile(scratch.file("source"), content);
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        bool throughControl; // the bytes pass through host a's process
        unsigned connections;
    };
    const Case cases[] = {{"host a to agent b", "a", "b", true, 1},
                          {"agent b to host a", "b", "a", true, 1},
                          {"agent b to agent c, directly", "b", "c", false, 1},
                          {"host a to agent b, 4 connections", "a", "b", true, 4},
                          {"agent b to host a, 4 connections", "b", "a", true, 4},
                          {"agent b to agent c, directly, 4 connections", "b", "c", false, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string destination =
            scratch.file(std::string("copy-") + c.from + c.to + std::to_string(c.connections));
        auto outcome =
            haul({c.from, scratch.file("source"), c.to, destination, {}, 0, c.connections});
        ASSERT_TRUE(outcome.ended);
        ASSERT_EQ(0, outcome.code) << outcome.text << "\nagent-b: " << agents["b"]->text()
                                   << "\nagent-c: " << agents["c"]->text();
        EXPECT_TRUE(XRWTest::readFile(destination) == content);
        EXPECT_FALSE(XRWTest::exists(destination + ".part"));
        if (!c.throughControl) {
            EXPECT_LT(outcome.bytesRead, 1u << 20) << "the bytes passed through host a";
        }
    }
}

// A host is cut off in the middle of a haul from agent-b to agent-c, and stays cut off. The
// haul fails within its deadline; agent-c keeps the old destination, removes its temporary
// and is back to the descriptors it had before: at once when the source's host is cut off
// (the control, on agent-c's side, tells it), by itself when agent-c's own host is cut off
// (it hears from nobody; its data connection falls silent), and it serves again.
TEST_F(AgentNamespace, ACutMidHaulFailsInTimeAndLeavesNothingOnTheSink) {
    struct Case {
        const char* name;
        const char* cut;
        std::chrono::seconds sinkCleanWithin;
        const char* servesAgainFrom; // after the cut is healed, or while it lasts ("a")
    };
    const Case cases[] = {
        {"the source's host cut off", "b", std::chrono::seconds(10), "a"},
        {"the sink's own host cut off", "c", std::chrono::seconds(90), "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAgent("b");
        AgentProcess& sink = startAgent("c");
        ASSERT_FALSE(HasFailure());
        XRWTest::ScratchDirectory scratch;
        const unsigned deadline = 4;
        CutHaul cut = haulCutMidway(scratch, sink, c.cut, deadline);
        ASSERT_FALSE(HasFailure());
        if (!cut.cannotCut.empty()) {
            GTEST_SKIP() << "cannot make a partition with nftables: " << cut.cannotCut;
        }
        ASSERT_EQ(std::future_status::ready, cut.running.wait_for(std::chrono::seconds(45)));
        auto outcome = cut.running.get();
        ASSERT_TRUE(outcome.ended) << "the control did not report";
        EXPECT_NE(0, outcome.code);
        EXPECT_FALSE(outcome.text.empty());
        EXPECT_LT(outcome.took, std::chrono::seconds(deadline + 5))
            << "the haul outlived its deadline of " << deadline << " s: " << outcome.text;

        auto waitedFrom = Clock::now();
        while (XRWTest::exists(scratch.file("destination.part")) &&
               Clock::now() - waitedFrom < c.sinkCleanWithin) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_FALSE(XRWTest::exists(scratch.file("destination.part")))
            << "agent-c kept its temporary: " << sink.text();
        EXPECT_EQ(cut.sinkDescriptors,
                  waitForDescriptors(sink.pid(), cut.sinkDescriptors, std::chrono::seconds(20)))
            << "agent-c holds descriptors of the failed haul";
        std::printf("%s: agent-c dropped the transfer %.1f s after the haul ended\n", c.name,
                    std::chrono::duration<double>(Clock::now() - waitedFrom).count());
        EXPECT_EQ("old content", XRWTest::readFile(scratch.file("destination")));

        if (std::string(c.servesAgainFrom) != "a") {
            network->heal(c.cut);
        }
        auto after =
            haul({c.servesAgainFrom, scratch.file("small"), "c", scratch.file("after"), {}, 0});
        EXPECT_EQ(0, after.code) << after.text;
        EXPECT_EQ(XRWTest::readFile(scratch.file("small")),
                  XRWTest::readFile(scratch.file("after")));
        network->heal(c.cut);
    }
}

// The source's agent is killed in the middle of a haul to agent-c: the haul fails in time,
// agent-c keeps the old destination and removes its temporary.
TEST_F(AgentNamespace, AgentKilledMidHaulInItsHostFailsTheHaulInTime) {
    AgentProcess& source = startAgent("b");
    AgentProcess& sink = startAgent("c");
    ASSERT_FALSE(HasFailure());
    XRWTest::ScratchDirectory scratch;
    XRWTest::writeFile(scratch.file("source"), XRWTest::patternBytes(64u << 20, 24));
    XRWTest::writeFile(scratch.file("destination"), "old content");
    XRWTest::writeFile(scratch.file("small"), XRWTest::patternBytes(100000, 25));
    auto warm = haul({"a", scratch.file("small"), "c", scratch.file("warm"), {}, 0});
    ASSERT_EQ(0, warm.code) << warm.text;
    int before = settledDescriptors(sink.pid());

    auto running = haulAsync(
        {"b", scratch.file("source"), "c", scratch.file("destination"), {{"delay_ms", "20"}}, 0});
    ASSERT_TRUE(waitForBytes(scratch.file("destination.part"), std::chrono::seconds(10)))
        << "the haul did not start";
    EXPECT_EQ(-2, source.stop(SIGKILL, std::chrono::seconds(10)));
    ASSERT_EQ(std::future_status::ready, running.wait_for(std::chrono::seconds(45)));
    auto outcome = running.get();
    ASSERT_TRUE(outcome.ended) << "the control did not report";
    EXPECT_NE(0, outcome.code);
    EXPECT_FALSE(outcome.text.empty());
    EXPECT_LT(outcome.took, std::chrono::seconds(20)) << outcome.text;
    EXPECT_EQ("old content", XRWTest::readFile(scratch.file("destination")));
    EXPECT_FALSE(XRWTest::exists(scratch.file("destination.part"))) << "agent-c: " << sink.text();
    EXPECT_EQ(before, waitForDescriptors(sink.pid(), before, std::chrono::seconds(10)))
        << "agent-c holds descriptors of the failed haul";
}

} // namespace
