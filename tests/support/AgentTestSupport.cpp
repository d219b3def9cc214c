// SPDX-License-Identifier: Apache-2.0
#include "tests/support/AgentTestSupport.h"

#include "tests/support/HaulProcess.h"

#include <filesystem>
#include <fstream>

namespace XRWTest {

// Builds agent configurations, in-memory host settings and credentials from the files of one test
// PKI. The PKI must exist first: certificates, keys and configuration files are all addressed
// through its directory. AgentSuite shares one PKI among a suite's tests, and its agentConfig()
// passes that PKI, a running number and a module directory to writeAgentConfig().
std::string writeAgentConfig(const TestPki& pki, const std::string& name, const std::string& tag,
                             const std::string& allowed, const std::string& modules,
                             const std::string& extra) {
    std::string path = pki.file(name + "-" + tag + ".conf");
    std::ofstream out(path);
    // Port 0 lets the system pick a free port. `extra` goes in last and verbatim, so it brings its
    // own line ends.
    out << "/system/agent/eid = " << pki.eid(name).toString() << "\n"
        << "/system/agent/listen = 127.0.0.1\n"
        << "/system/agent/port = 0\n"
        << "/system/agent/allow = " << allowed << "\n"
        << "/system/agent/modules = " << modules << "\n"
        << "/system/tls/certificate = " << pki.file(name + ".crt") << "\n"
        << "/system/tls/key = " << pki.file(name + ".key") << "\n"
        << "/system/tls/ca = " << pki.file("ca.crt") << "\n"
        << extra;
    return path;
}

XRW::XRWConfigurationStore hostStore(const TestPki& pki, const std::string& name) {
    XRW::XRWConfigurationStore store;
    store.m_settings["/system/agent/eid"] = pki.eid(name).toString();
    store.m_settings["/system/tls/certificate"] = pki.file(name + ".crt");
    store.m_settings["/system/tls/key"] = pki.file(name + ".key");
    store.m_settings["/system/tls/ca"] = pki.file("ca.crt");
    return store;
}

std::string eidList(const TestPki& pki, std::initializer_list<const char*> names) {
    std::string list;
    for (const char* name : names) {
        // No separator before the first entry: two names give "EID1 EID2".
        list += (list.empty() ? "" : " ") + pki.eid(name).toString();
    }
    return list;
}

::testing::AssertionResult loadCredentials(const TestPki& pki, const std::string& name,
                                           XRW::XRWAgentCredentials& into) {
    std::string error;
    if (!into.load(pki.file(name + ".crt"), pki.file(name + ".key"), pki.file("ca.crt"), &error)) {
        return ::testing::AssertionFailure() << "credentials of " << name << ": " << error;
    }
    return ::testing::AssertionSuccess();
}

XRW::XRWAgentCredentials credentialsOf(const TestPki& pki, const std::string& name) {
    XRW::XRWAgentCredentials made;
    // EXPECT_TRUE records the failure but does not stop the test, so after a failed load the
    // caller still receives the object.
    EXPECT_TRUE(loadCredentials(pki, name, made));
    return made;
}

std::uint64_t bytesReadByThisProcess() {
    std::string io = readFile("/proc/self/io");
    std::size_t at = io.find("rchar: ");
    // Skips the 7 characters of "rchar: "; stoull stops at the line end, so "rchar: 4096" gives
    // 4096. Without the label the result is 0.
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

TestPki* AgentSuite::pki = nullptr;
std::string AgentSuite::modules;
int AgentSuite::configs = 0;

void AgentSuite::TearDownTestSuite() {
    delete pki;
    pki = nullptr;
    // The statics outlive the suite; a path left here would send the next suite's agents to this
    // PKI's directory.
    modules.clear();
}

bool AgentSuite::makeModuleDirectory(const std::string& module, const std::string& as) {
    if (!pki->ok()) {
        return false;
    }
    modules = pki->file("modules");
    std::filesystem::create_directory(modules);
    // copy_file throws when the target exists, so each call for one PKI needs a different `as`.
    std::filesystem::copy_file(module, modules + "/" + as);
    return true;
}

std::string AgentSuite::agentConfig(const std::string& name, const std::string& allowed,
                                    const std::string& extra) {
    // The increment comes first, so the first file for "a" is a-1.conf. The counter is not reset
    // at teardown.
    return writeAgentConfig(*pki, name, std::to_string(++configs), allowed,
                            modules.empty() ? pki->dir() : modules, extra);
}

} // namespace XRWTest
