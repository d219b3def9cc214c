// SPDX-License-Identifier: Apache-2.0
// The xrw-haul runner across hosts, through the real binaries: the runner is the host of
// EID agent-a (its --config file), two xrw-agent processes on loopback (agent-b, agent-c)
// serve the file module loaded from their module directory. Files go local->remote,
// remote->local and remote->remote (the agents then send to each other directly), and a
// peer that is not the one the configuration names is refused with status 1 and nothing
// written.
#include "tests/support/AgentTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/TlsTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

using XRWTest::AgentProcess;
using XRWTest::ProcessResult;

class AgentRunner : public XRWTest::AgentSuite {
protected:
    static void SetUpTestSuite() {
        AgentSuite::SetUpTestSuite();
        makeModuleDirectory(XRW_FILE_MODULE, "libXRWFileHaul.so");
        makeModuleDirectory(XRW_TREE_MODULE, "libXRWTreeHaul.so");
    }
    void SetUp() override {
        XRW_SKIP_WHERE_GRPC_CANNOT_RUN();
        ASSERT_TRUE(pki->ok());
        const std::string everyone = XRWTest::eidList(*pki, {"agent-a", "agent-b", "agent-c"});
        for (const char* name : {"agent-b", "agent-c"}) {
            agents.push_back(std::make_unique<AgentProcess>(agentConfig(name, everyone)));
            ASSERT_TRUE(agents.back()->waitFor("as EID", std::chrono::seconds(20)))
                << agents.back()->text();
            ASSERT_NE(0, agents.back()->port());
        }
        config = runnerConfig("runner.conf", {{"agent-b", 0}, {"agent-c", 1}});
    }

    // The runner's configuration: this host is agent-a; each (EID of NAME, agent INDEX) pair
    // maps that EID to the port of agents[INDEX].
    std::string runnerConfig(const std::string& file,
                             const std::vector<std::pair<std::string, int>>& mappings,
                             const std::string& extra = "") {
        const std::string path = scratch.file(file);
        std::ofstream out(path);
        out << "/system/agent/eid = " << pki->eid("agent-a").toString() << "\n"
            << "/system/tls/certificate = " << pki->file("agent-a.crt") << "\n"
            << "/system/tls/key = " << pki->file("agent-a.key") << "\n"
            << "/system/tls/ca = " << pki->file("ca.crt") << "\n"
            << extra;
        for (const auto& mapping : mappings) {
            out << "eid " << pki->eid(mapping.first).toString() << " = tls 127.0.0.1 "
                << agents[static_cast<std::size_t>(mapping.second)]->port() << "\n";
        }
        return path;
    }

    std::string at(const std::string& name, const std::string& path) const {
        return name.empty() ? path : pki->eid(name).toString() + ":" + path;
    }

    ProcessResult runner(std::vector<std::string> arguments, const std::string& configFile) {
        std::vector<std::string> argv = {XRW_HAUL_BINARY};
        if (!configFile.empty()) {
            argv.push_back("--config");
            argv.push_back(configFile);
        }
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return XRWTest::runProcess(argv);
    }

    std::string agentLogs() const {
        std::string logs;
        for (const auto& agent : agents) {
            logs += "\nagent: " + agent->text();
        }
        return logs;
    }

    XRWTest::ScratchDirectory scratch;
    std::vector<std::unique_ptr<AgentProcess>> agents;
    std::string config;
};

// Every direction, by copy and by run, with and without verification: the bytes arrive
// whole, the summary counts them, and a verified copy says so with the digest.
TEST_F(AgentRunner, CopiesBetweenThisHostAndAgentsInEveryDirection) {
    const std::string content = XRWTest::patternBytes((3u << 20) + 5, 21);
    XRWTest::writeFile(scratch.file("source"), content);
    struct Case {
        const char* name;
        const char* from; // "" this host
        const char* to;
        bool verify;
        bool run;  // xrw-haul run File local -s path=... -d path=...
        bool json; // --json: the remote side's results are the haul's results
    };
    const Case cases[] = {
        {"local to remote", "", "agent-b", false, false, false},
        {"remote to local", "agent-b", "", false, false, false},
        {"remote to remote", "agent-b", "agent-c", false, false, false},
        {"local to remote, verified", "", "agent-c", true, false, false},
        {"remote to local, verified", "agent-c", "", true, false, false},
        {"remote to remote, verified", "agent-c", "agent-b", true, false, false},
        {"run, remote to local", "agent-b", "", false, true, false},
        {"run --json, local to remote, verified", "", "agent-c", true, true, true},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string destination = scratch.file("copy" + std::to_string(++number));
        const std::string from = at(c.from, scratch.file("source"));
        const std::string to = at(c.to, destination);
        std::vector<std::string> arguments;
        if (c.run) {
            arguments = {"run", "File", "local", "-s", "path=" + from, "-d", "path=" + to};
            if (c.verify) {
                arguments.insert(arguments.end(), {"-s", "verify=yes", "-d", "verify=yes"});
            }
        } else {
            arguments = {"copy", from, to};
            if (c.verify) {
                arguments.insert(arguments.begin() + 1, "--verify");
            }
        }
        if (c.json) {
            arguments.insert(arguments.begin(), "--json");
        }
        ProcessResult result = runner(arguments, config);
        ASSERT_EQ(0, result.exitCode) << result.err << agentLogs();
        EXPECT_TRUE(XRWTest::readFile(destination) == content);
        const std::string size = std::to_string(content.size());
        if (c.json) {
            // What the agent's sink handed back (its check, which only it can give), and no
            // echo of what it was given.
            const std::string::size_type results = result.out.find("\"results\":{");
            ASSERT_NE(std::string::npos, results) << result.out;
            const std::string handed =
                result.out.substr(results, result.out.find('}', results) - results);
            EXPECT_NE(std::string::npos, handed.find("\"bytes\":\"" + size + "\"")) << handed;
            EXPECT_NE(std::string::npos, handed.find("\"verified\":\"yes\"")) << handed;
            EXPECT_EQ(std::string::npos, handed.find("\"path\"")) << handed;
            continue;
        }
        EXPECT_NE(std::string::npos, result.out.find(size + " bytes")) << result.out;
        EXPECT_EQ(c.verify, result.out.find("SHA-256 verified") != std::string::npos)
            << result.out << result.err;
        EXPECT_EQ(std::string::npos, result.err.find("warning")) << result.err;
    }
    // Between two agents the source's agent sent to the sink's itself.
    EXPECT_TRUE(agents[0]->waitFor("Push of endpoint", std::chrono::seconds(5))) << agentLogs();
    EXPECT_TRUE(agents[1]->waitFor("Push of endpoint", std::chrono::seconds(5))) << agentLogs();
}

// What a side on another host hands back reaches the runner as a local side's does: the
// warnings of a backup of a tree on agent-b are printed here once, as a local backup's are,
// and the run ends with status 6.
TEST_F(AgentRunner, WarningsOfASideOnAnotherHostArePrintedWithTheirStatus) {
    const std::string tree = scratch.file("tree");
    ASSERT_TRUE(std::filesystem::create_directory(tree));
    XRWTest::writeFile(tree + "/kept", "kept");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = tree + "/control";
    if (socketPath.size() >= sizeof address.sun_path) {
        GTEST_SKIP() << "the scratch path is too long for a socket: " << socketPath;
    }
    std::strcpy(address.sun_path, socketPath.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::close(listener);
    struct Case {
        const char* name;
        const char* from; // "" this host
        const char* to;
    };
    const Case cases[] = {
        {"remote tree to a local archive", "agent-b", ""},
        {"local tree to a remote archive", "", "agent-c"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = scratch.file("tree" + std::to_string(++number) + ".tar");
        ProcessResult result =
            runner({"--module", XRW_TREE_MODULE, "run", "Backup", "tar", "-s",
                    "path=" + at(c.from, tree), "-d", "path=" + at(c.to, archive)},
                   config);
        EXPECT_EQ(6, result.exitCode) << result.err << agentLogs();
        // Once: the side's results and its record both carry it.
        const std::string warning = "xrw-haul: warning: 'control': a socket; not archived\n";
        const std::string::size_type first = result.err.find(warning);
        EXPECT_NE(std::string::npos, first) << result.err;
        EXPECT_EQ(std::string::npos, result.err.find(warning, first + 1)) << result.err;
        EXPECT_TRUE(std::filesystem::exists(archive));
    }
}

// A haul to another host that fails leaves the destination there as it was.
TEST_F(AgentRunner, AFailedHaulToAnotherHostLeavesItsDestinationAsItWas) {
    XRWTest::writeFile(scratch.file("old"), "old content");
    ProcessResult result =
        runner({"copy", scratch.file("missing"), at("agent-b", scratch.file("old"))}, config);
    EXPECT_EQ(1, result.exitCode) << result.err;
    EXPECT_NE(std::string::npos, result.err.find("cannot open")) << result.err;
    EXPECT_EQ("old content", XRWTest::readFile(scratch.file("old")));
}

// The peer must be the host the EID names; a configuration that sends the EID elsewhere,
// or names no address for it, fails the haul (status 1) with the reason and writes nothing.
TEST_F(AgentRunner, APeerThatIsNotTheOneNamedIsRefusedAndNothingIsWritten) {
    XRWTest::writeFile(scratch.file("source"), XRWTest::patternBytes(200000, 22));
    // agent-c's EID mapped to agent-b's port: agent-b's certificate names agent-b.
    const std::string wrong = runnerConfig("wrong.conf", {{"agent-b", 0}, {"agent-c", 0}});
    const std::string unmapped = runnerConfig("unmapped.conf", {{"agent-b", 0}});
    struct Case {
        const char* name;
        const std::string* config;
        bool remoteSource;
        const char* error;
    };
    const Case cases[] = {
        {"destination's certificate names another EID", &wrong, false,
         "which is not the one expected"},
        {"source's certificate names another EID", &wrong, true, "which is not the one expected"},
        {"no address for the EID", &unmapped, false, "agent-c"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string destination = scratch.file("refused" + std::to_string(++number));
        const std::string from =
            c.remoteSource ? at("agent-c", scratch.file("source")) : scratch.file("source");
        const std::string to = c.remoteSource ? destination : at("agent-c", destination);
        ProcessResult result = runner({"copy", from, to}, *c.config);
        EXPECT_EQ(1, result.exitCode) << result.err;
        const std::string error = c.error == std::string("agent-c") ? pki->eid("agent-c").toString()
                                                                    : std::string(c.error);
        EXPECT_NE(std::string::npos, result.err.find(error)) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("copy failed")) << result.err;
        EXPECT_FALSE(XRWTest::exists(destination));
    }
    std::set<std::string> left;
    for (const std::string& name : scratch.entries()) {
        if (name.find("refused") != std::string::npos) {
            left.insert(name);
        }
    }
    EXPECT_TRUE(left.empty()) << *left.begin();
}

// How an operand is read: only a canonical EID before the first ':' makes it remote, and a
// remote side needs the configuration.
TEST_F(AgentRunner, OnlyACanonicalEIDBeforeTheFirstColonNamesAnotherHost) {
    XRWTest::writeFile(scratch.file("source"), "abc");
    const std::string eid = pki->eid("agent-b").toString();
    std::filesystem::create_directory(scratch.file(eid));
    XRWTest::writeFile(scratch.file(eid + ":local"), "local file");
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool withConfig;
        int exitCode;
        const char* error; // part of standard error; "" for none
    };
    const std::string source = scratch.file("source");
    const Case cases[] = {
        {"EID:PATH without --config",
         {"copy", source, eid + ":" + scratch.file("x")},
         false,
         2,
         "needs --config"},
        {"a standard stream on another host",
         {"copy", eid + ":-", scratch.file("x")},
         true,
         2,
         "standard stream of this host"},
        {"a path that starts with EID: is local",
         {"copy", scratch.file(eid + ":local"), scratch.file("y")},
         true,
         0,
         ""},
        {"./EID:NAME is local", {"copy", "./" + eid + ":local", scratch.file("z")}, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {XRW_HAUL_BINARY};
        if (c.withConfig) {
            argv.push_back("--config");
            argv.push_back(config);
        }
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        XRWTest::ProcessOptions options;
        options.workingDirectory = scratch.path();
        ProcessResult result = XRWTest::runProcess(argv, options);
        EXPECT_EQ(c.exitCode, result.exitCode) << result.err;
        if (*c.error != '\0') {
            EXPECT_NE(std::string::npos, result.err.find(c.error)) << result.err;
        }
    }
    EXPECT_EQ("local file", XRWTest::readFile(scratch.file("y")));
    EXPECT_EQ("local file", XRWTest::readFile(scratch.file("z")));
    EXPECT_FALSE(XRWTest::exists(scratch.file("x")));
}

// --connections N stripes each transfer with another host over N data connections (the
// agent that accepts them says how many), between two agents too; a number out of range is
// a usage error and nothing is written.
TEST_F(AgentRunner, ConnectionsOptionStripesTheTransferOverThatManyConnections) {
    const std::string content = XRWTest::patternBytes((4u << 20) + 77, 23);
    XRWTest::writeFile(scratch.file("source"), content);
    struct Case {
        const char* connections;
        const char* from; // "" this host
        const char* to;
        int status;
        int acceptor; // the agent that logs the transfer, or -1
        const char* said;
    };
    const Case cases[] = {
        {"4", "", "agent-b", 0, 0, "over 4 data connection(s)"},
        {"3", "agent-b", "", 0, 0, "over 3 data connection(s)"},
        {"5", "agent-b", "agent-c", 0, 1, "over 5 data connection(s)"},
        {"17", "", "agent-b", 2, -1, "--connections takes a number of data connections"},
        {"0", "agent-b", "", 2, -1, "--connections takes a number of data connections"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.connections) + " connections, from '" + c.from + "' to '" +
                     c.to + "'");
        const std::string destination = scratch.file("striped" + std::to_string(++number));
        ProcessResult result = runner({"--connections", c.connections, "copy",
                                       at(c.from, scratch.file("source")), at(c.to, destination)},
                                      config);
        ASSERT_EQ(c.status, result.exitCode) << result.err << agentLogs();
        if (c.acceptor < 0) {
            EXPECT_NE(std::string::npos, result.err.find(c.said)) << result.err;
            EXPECT_FALSE(XRWTest::exists(destination));
            continue;
        }
        EXPECT_TRUE(XRWTest::readFile(destination) == content);
        EXPECT_TRUE(
            agents[static_cast<std::size_t>(c.acceptor)]->waitFor(c.said, std::chrono::seconds(5)))
            << agentLogs();
    }
}

// Without --connections, the configuration's /system/agent/data_connections says how many
// data connections each transfer uses; a value out of range is a usage error naming the key,
// and nothing is written. --connections wins over the key.
TEST_F(AgentRunner, ConfigurationKeyChoosesTheConnectionsWhenTheOptionIsNotGiven) {
    const std::string content = XRWTest::patternBytes((2u << 20) + 5, 24);
    XRWTest::writeFile(scratch.file("source"), content);
    struct Case {
        const char* setting;
        const char* option; // --connections, or null
        int status;
        const char* said; // by agent-b on success, by the runner otherwise
    };
    const Case cases[] = {
        {"3", nullptr, 0, "over 3 data connection(s)"},
        {"3", "2", 0, "over 2 data connection(s)"},
        {"two", nullptr, 2, "/system/agent/data_connections"},
        {"17", nullptr, 2, "/system/agent/data_connections"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) +
                     (c.option ? std::string(", --connections ") + c.option : std::string()));
        const std::string file = "keyed" + std::to_string(++number);
        const std::string keyed =
            runnerConfig(file + ".conf", {{"agent-b", 0}},
                         std::string("/system/agent/data_connections = ") + c.setting + "\n");
        std::vector<std::string> arguments;
        if (c.option != nullptr) {
            arguments = {"--connections", c.option};
        }
        const std::string destination = scratch.file(file);
        arguments.insert(arguments.end(),
                         {"copy", scratch.file("source"), at("agent-b", destination)});
        ProcessResult result = runner(arguments, keyed);
        ASSERT_EQ(c.status, result.exitCode) << result.err << agentLogs();
        if (c.status != 0) {
            EXPECT_NE(std::string::npos, result.err.find(c.said)) << result.err;
            EXPECT_FALSE(XRWTest::exists(destination));
            continue;
        }
        EXPECT_TRUE(XRWTest::readFile(destination) == content);
        EXPECT_TRUE(agents[0]->waitFor(c.said, std::chrono::seconds(5))) << agentLogs();
    }
}

} // namespace
