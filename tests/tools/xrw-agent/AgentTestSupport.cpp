// SPDX-License-Identifier: Apache-2.0
#include "tests/tools/xrw-agent/AgentTestSupport.h"

#include <fstream>

namespace XRWTest {

// Turns the test PKI's files and the caller's settings into one configuration file that an
// AgentProcess can be started on.
std::string writeAgentConfig(const TestPki& pki, const std::string& name, const std::string& tag,
                             const std::string& allowed, const std::string& modules,
                             const std::string& extra) {
    // The same name and tag give the same path, and opening it truncates the earlier file.
    std::string path = pki.file(name + "-" + tag + ".conf");
    std::ofstream out(path);
    // With port 0 the real port is known only from the agent's "Listening on" line; `extra` goes
    // in verbatim, so it brings its own newlines.
    out << "/system/agent/eid = " << pki.eid(name).toString() << "\n"
        << "/system/agent/listen = 127.0.0.1\n"
        << "/system/agent/port = 0\n"
        << "/system/agent/allow = " << allowed << "\n"
        << "/system/agent/modules = " << modules << "\n"
        << "/system/tls/certificate = " << pki.file(name + ".crt") << "\n"
        << "/system/tls/key = " << pki.file(name + ".key") << "\n"
        << "/system/tls/ca = " << pki.file("ca.crt") << "\n"
        << extra;
    // Leaving scope flushes and closes `out` before the caller can use the path.
    return path;
}

} // namespace XRWTest
