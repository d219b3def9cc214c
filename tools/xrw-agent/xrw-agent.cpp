// SPDX-License-Identifier: Apache-2.0
// xrw-agent: the daemon that serves a host's haul endpoints to other hosts' agents.
//
// Runs in the foreground and logs to standard error (as systemd expects of a service);
// SIGTERM or SIGINT stops it cleanly: it stops accepting, lets running requests end (at most
// 3 s; gRPC holds a stop that long while a peer keeps its channel open), unloads its
// modules and exits 0. Control requests are gRPC with mutual TLS: every peer presents a
// certificate signed by the configured CA that names an EID of the allow list, or the
// handshake fails.
#include "tools/xrw-agent/XRWAgentSettings.h"
#include "xrw/agent/XRWAgentControl.grpc.pb.h"
#include "xrw/agent/XRWAgentCredentials.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWHaulRole.h"
#include "xrw/module/XRWModuleCatalog.h"
#include "xrw/module/XRWModuleLoader.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"

#include <boost/program_options.hpp>
#include <grpcpp/grpcpp.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <thread>

namespace {

namespace po = boost::program_options;
using XRW::Log;

class ControlService final : public xrw::agent::XRWAgentControl::Service {
public:
    explicit ControlService(const XRW::XRWEID& own)
        : m_own(own) {}

    grpc::Status Describe(grpc::ServerContext*, const xrw::agent::DescribeRequest*,
                          xrw::agent::DescribeReply* reply) override {
        reply->set_eid(m_own.toString());
        reply->set_version(XRW_AGENT_VERSION);
        for (const auto& entry : XRW::XRWModuleCatalog::instance().entries()) {
            auto* out = reply->add_entries();
            out->set_kind(XRW::toString(entry.kind));
            out->set_role(XRW::toString(entry.role));
            out->set_name(entry.name);
            out->set_description(entry.description);
            out->set_module(entry.module.name);
        }
        return grpc::Status::OK;
    }

private:
    XRW::XRWEID m_own;
};

int run(const std::string& configPath, bool checkOnly) {
    if (XRW::XRWConfigurationStore::loadFile(configPath) != 0) {
        Log.put(1, "[xrw-agent] %s", XRW::getErrorMessage());
        return 1;
    }
    XRW::XRWAgentSettings settings;
    std::string error;
    if (!settings.read(&error)) {
        Log.put(1, "[xrw-agent] Bad configuration %s: %s", configPath.c_str(), error.c_str());
        return 1;
    }
    XRW::XRWAgentCredentials credentials;
    if (!credentials.loadFromConfiguration(&error)) {
        Log.put(1, "[xrw-agent] %s", error.c_str());
        return 1;
    }
    if (credentials.getOwnEID() != settings.eid) {
        Log.put(1, "[xrw-agent] The certificate names EID %s, but /system/agent/eid is %s",
                credentials.getOwnEID().toString().c_str(), settings.eid.toString().c_str());
        return 1;
    }
    if (settings.allowed.empty()) {
        Log.put(2, "[xrw-agent] /system/agent/allow names no peer: every peer is refused");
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

    ControlService service(settings.eid);
    grpc::ServerBuilder builder;
    std::string address = settings.listen.find(':') != std::string::npos
                              ? "[" + settings.listen + "]"
                              : settings.listen;
    int boundPort = 0;
    builder.AddListeningPort(address + ":" + std::to_string(settings.port),
                             credentials.forServer(settings.allowed), &boundPort);
    builder.RegisterService(&service);
    builder.SetMaxReceiveMessageSize(4 << 20);
    grpc::ResourceQuota quota("xrw-agent");
    quota.SetMaxThreads(static_cast<int>(2 * settings.maxHauls + 4));
    builder.SetResourceQuota(quota);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || boundPort == 0) {
        Log.put(1, "[xrw-agent] Can't listen on %s port %u", settings.listen.c_str(),
                static_cast<unsigned>(settings.port));
        return 1;
    }
    Log.put(3, "[xrw-agent] Listening on %s:%d as EID %s, %zu peer(s) allowed", address.c_str(),
            boundPort, settings.eid.toString().c_str(), settings.allowed.size());

    std::thread waiter([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        Log.put(3, "[xrw-agent] Stopping on signal %d", received);
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(3));
    });
    server->Wait();
    waiter.join();
    server.reset();
    loader.unloadAll();
    Log.put(3, "[xrw-agent] Stopped");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    po::options_description options("Usage: xrw-agent --config FILE [--check]\nOptions");
    options.add_options()("help,h", "show this help")("version", "show the version")(
        "config,c", po::value<std::string>(), "configuration file (see the README)")(
        "check", "check the configuration and the certificates, then exit");
    po::variables_map values;
    try {
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
    } catch (const po::error& problem) {
        std::cerr << "xrw-agent: " << problem.what() << "\n" << options;
        return 2;
    }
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
    if (std::getenv("XRW_LOG_LEVEL") == nullptr) {
        Log.setThreshold(3);
    }
    return run(values["config"].as<std::string>(), values.count("check") != 0);
}
