// SPDX-License-Identifier: Apache-2.0
// xrw-agent: the daemon that serves a host's haul endpoints to other hosts' agents.
//
// Runs in the foreground and logs to standard error (as systemd expects of a service);
// SIGTERM or SIGINT stops it cleanly: it stops accepting, lets running requests end (at most
// 3 s; gRPC holds a stop that long while a peer keeps its channel open), unloads its
// modules and exits 0. Control requests are gRPC with mutual TLS: every peer presents a
// certificate signed by the configured CA that names an EID of the allow list, or the
// handshake fails.
#include "xrw/agent/client/XRWAgentCredentials.h"
#include "xrw/agent/server/XRWAgentServer.h"
#include "xrw/agent/server/XRWAgentSettings.h"
#include "xrw/module/XRWModuleLoader.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"

#include <boost/program_options.hpp>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace {

namespace po = boost::program_options;
using XRW::Log;

// Loads the configuration at `configPath` and checks it with the certificates: true with
// `settings` and `credentials` filled, or false with the reason logged.
bool loadConfiguration(const std::string& configPath, XRW::XRWAgentSettings& settings,
                       XRW::XRWAgentCredentials& credentials) {
    if (XRW::XRWConfigurationStore::loadFile(configPath) != 0) {
        Log.put(1, "[xrw-agent] %s", XRW::getErrorMessage());
        return false;
    }
    std::string error;
    if (!settings.read(&error)) {
        Log.put(1, "[xrw-agent] Bad configuration %s: %s", configPath.c_str(), error.c_str());
        return false;
    }
    if (!credentials.loadFromConfiguration(&error)) {
        Log.put(1, "[xrw-agent] %s", error.c_str());
        return false;
    }
    if (credentials.getOwnEID() != settings.eid) {
        Log.put(1, "[xrw-agent] The certificate names EID %s, but /system/agent/eid is %s",
                credentials.getOwnEID().toString().c_str(), settings.eid.toString().c_str());
        return false;
    }
    if (settings.allowed.empty()) {
        Log.put(2, "[xrw-agent] /system/agent/allow names no peer: every peer is refused");
    }
    return true;
}

void loadModules(XRW::XRWModuleLoader& loader, const XRW::XRWAgentSettings& settings) {
    auto loaded = settings.moduleDirectories.empty() ? loader.loadAll()
                                                     : loader.loadAll(settings.moduleDirectories);
    for (const auto& result : loaded) {
        if (result.ok) {
            Log.put(3, "[xrw-agent] Loaded module %s", result.path.c_str());
        } else {
            Log.put(2, "[xrw-agent] Can't load module %s: %s", result.path.c_str(),
                    result.reason.c_str());
        }
    }
}

int run(const std::string& configPath, bool checkOnly) {
    XRW::XRWAgentSettings settings;
    XRW::XRWAgentCredentials credentials;
    if (!loadConfiguration(configPath, settings, credentials)) {
        return 1;
    }
    if (checkOnly) {
        Log.put(3, "[xrw-agent] Configuration %s is valid", configPath.c_str());
        return 0;
    }

    // Signals are taken by one thread with sigwait; blocked before any other thread starts
    // so that none of gRPC's threads receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    XRW::XRWModuleLoader loader;
    loadModules(loader, settings);
    XRW::XRWAgentServer agent(settings, credentials, XRW_AGENT_VERSION);
    if (agent.start() != 0) {
        Log.put(1, "[xrw-agent] %s", XRW::getErrorMessage());
        return 1;
    }
    Log.put(3, "[xrw-agent] Listening on %s (data on port %u) as EID %s, %zu peer(s) allowed",
            agent.controlAddress().c_str(), static_cast<unsigned>(agent.dataPort()),
            settings.eid.toString().c_str(), settings.allowed.size());

    std::thread waiter([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        Log.put(3, "[xrw-agent] Stopping on signal %d", received);
        agent.shutdown(std::chrono::seconds(3));
    });
    agent.wait();
    waiter.join();
    loader.unloadAll();
    Log.put(3, "[xrw-agent] Stopped");
    return 0;
}

} // namespace

// Exit codes: 2 for a wrong command line, 1 when run() can't start the agent, 0 otherwise.
int main(int argc, char** argv) {
    po::options_description options("Usage: xrw-agent --config FILE [--check]\nOptions");
    options.add_options()("help,h", "show this help")("version", "show the version")(
        "config,c", po::value<std::string>(),
        "configuration file (KEY = VALUE lines; see xrw-agent(8))")(
        "check", "check the configuration and the certificates, then exit");
    po::variables_map values;
    // Catches what the parser throws, such as an unknown option or --config without a file.
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
    } catch (const po::error& problem) {
        std::cerr << "xrw-agent: " << problem.what() << "\n" << options;
        return 2;
    }
    // Help and version are handled before --config is demanded, so each works on its own; given
    // both, help wins.
    if (values.count("help") != 0) {
        std::cout << options;
        return 0;
    }
    if (values.count("version") != 0) {
        std::cout << "xrw-agent " << XRW_AGENT_VERSION << "\n";
        return 0;
    }
    if (values.count("config") == 0) {
        std::cerr << "xrw-agent: --config FILE is required\n" << options;
        return 2;
    }
    // Only the variable's presence counts here; when it is set, even to nothing, the threshold is
    // left alone. Level 3 lets the start and stop messages through.
    if (std::getenv("XRW_LOG_LEVEL") == nullptr) {
        Log.setThreshold(3);
    }
    return run(values["config"].as<std::string>(), values.count("check") != 0);
}
