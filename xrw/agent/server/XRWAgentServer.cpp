// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/server/XRWAgentServer.h"

#include "xrw/agent/client/XRWStripedChannelEnd.h"
#include "xrw/agent/server/XRWAgentControlService.h"
#include "xrw/agent/server/XRWAgentDataPlane.h"
#include "xrw/agent/server/XRWAgentEndpointTable.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <mutex>

namespace XRW {

struct XRWAgentServer::Parts {
    std::unique_ptr<XRWAgentEndpointTable> table;
    std::unique_ptr<XRWAgentDataPlane> data;
    std::unique_ptr<XRWAgentControlService> service;
    std::unique_ptr<grpc::Server> server;
    std::string address;
    int boundPort = 0;
    std::mutex stopping; // orders shutdown against the teardown in wait
};

namespace {

// The gRPC server of `service`, listening at `address` (bound port in `boundPort`), or null.
std::unique_ptr<grpc::Server>
buildControlServer(const std::string& address, const std::shared_ptr<grpc::ServerCredentials>& tls,
                   grpc::Service& service, unsigned maxHauls, int& boundPort) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, tls, &boundPort);
    builder.RegisterService(&service);
    builder.SetMaxReceiveMessageSize(4 << 20);
    // Peers ping every 10 s while they wait for a result (XRWAgentClient).
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
    // The agent pings its peers too, so the connection of a peer whose host vanished (its
    // goodbye never arrives) is closed within about 20 s instead of being held for ever.
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
    grpc::ResourceQuota quota("xrw-agent");
    quota.SetMaxThreads(static_cast<int>(2 * maxHauls + 4));
    builder.SetResourceQuota(quota);
    return builder.BuildAndStart();
}

} // namespace

XRWAgentServer::XRWAgentServer(XRWAgentSettings settings, XRWAgentCredentials credentials,
                               std::string version)
    : m_settings(std::move(settings))
    , m_credentials(std::move(credentials))
    , m_version(std::move(version)) {}

XRWAgentServer::~XRWAgentServer() {
    if (m_parts && m_parts->server) {
        shutdown();
    }
    wait();
}

int XRWAgentServer::start() {
    if (m_parts) {
        setErrorMessage("The agent is started already");
        return -1;
    }
    auto parts = std::make_unique<Parts>();
    parts->table = std::make_unique<XRWAgentEndpointTable>(
        m_settings.maxHauls, m_settings.maxConnectionsPerPeer,
        std::chrono::seconds(m_settings.idleTimeout));
    // Every haul may hold up to 16 data connections (at most the per-peer limit), and a
    // connection that comes without a valid token holds a thread until it is refused.
    unsigned perHaul =
        std::min(XRWStripedChannelEnd::m_maxConnections, m_settings.maxConnectionsPerPeer);
    parts->data = std::make_unique<XRWAgentDataPlane>(*parts->table, m_credentials.getSslContext(),
                                                      m_settings.allowed,
                                                      m_settings.maxHauls * (perHaul + 1) + 2);
    if (parts->data->listen(m_settings.listen, m_settings.dataPort) != 0) {
        return -1;
    }
    parts->service = std::make_unique<XRWAgentControlService>(m_settings.eid, m_version,
                                                              *parts->table, parts->data->port(),
                                                              m_credentials.getSslContext());
    parts->address = m_settings.listen.find(':') != std::string::npos
                         ? "[" + m_settings.listen + "]"
                         : m_settings.listen;
    parts->server = buildControlServer(parts->address + ":" + std::to_string(m_settings.port),
                                       m_credentials.forServer(m_settings.allowed), *parts->service,
                                       m_settings.maxHauls, parts->boundPort);
    if (!parts->server || parts->boundPort == 0) {
        setErrorMessage("Can't listen on %s port %u", m_settings.listen.c_str(),
                        static_cast<unsigned>(m_settings.port));
        return -1;
    }
    m_parts = std::move(parts);
    return 0;
}

std::uint16_t XRWAgentServer::controlPort() const {
    return m_parts ? static_cast<std::uint16_t>(m_parts->boundPort) : 0;
}

std::uint16_t XRWAgentServer::dataPort() const {
    return m_parts ? m_parts->data->port() : 0;
}

std::string XRWAgentServer::controlAddress() const {
    return m_parts ? m_parts->address + ":" + std::to_string(m_parts->boundPort) : std::string();
}

void XRWAgentServer::shutdown(std::chrono::milliseconds grace) {
    if (!m_parts) {
        return;
    }
    std::lock_guard<std::mutex> hold(m_parts->stopping);
    if (!m_parts->server) {
        return;
    }
    // Running hauls are cancelled first, so that no request waits for one.
    m_parts->table->cancelAll();
    m_parts->server->Shutdown(std::chrono::system_clock::now() + grace);
}

void XRWAgentServer::wait() {
    if (!m_parts) {
        return;
    }
    m_parts->server->Wait();
    {
        std::lock_guard<std::mutex> hold(m_parts->stopping);
        m_parts->server.reset();
    }
    m_parts->data->stop();
    m_parts.reset();
}

} // namespace XRW
