// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/XRWAgentClient.h"

#include "xrw/agent/XRWAgentControl.grpc.pb.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <grpcpp/grpcpp.h>

namespace XRW {

// Sends requests about endpoints to one agent over gRPC, and connects a separate pipe to the same
// host for the data. The request methods fill a message, pass it through send() and turn a failed
// status into an error text and a nonzero return. describe() and open() first give the channel
// time to connect; the other requests go out on the channel as it is. open() yields the endpoint
// number that later requests carry, and start() yields a token and a data port. This struct keeps
// the gRPC channel and the stub made from it together.
struct XRWAgentClient::Channel {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<xrw::agent::XRWAgentControl::Stub> stub;
};

XRWAgentClient::XRWAgentClient(const XRWAgentCredentials& credentials, const std::string& address,
                               std::uint16_t port, const XRWEID& peer)
    : m_channel(std::make_shared<Channel>())
    , m_target(address.find(':') != std::string::npos ? "[" + address + "]" : address)
    , m_peer(peer) {
    m_target += ":" + std::to_string(port);
    m_channel->channel = grpc::CreateChannel(m_target, credentials.forChannel(peer));
    m_channel->stub = xrw::agent::XRWAgentControl::NewStub(m_channel->channel);
}

XRWAgentClient::~XRWAgentClient() = default;

int XRWAgentClient::describe(XRWAgentDescription& out, std::chrono::milliseconds deadline) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    xrw::agent::DescribeRequest request;
    xrw::agent::DescribeReply reply;
    grpc::Status status = m_channel->stub->Describe(&context, request, &reply);
    if (!status.ok()) {
        setErrorMessage("Agent %s (EID %s) did not answer: %s", m_target.c_str(),
                        m_peer.toString().c_str(), status.error_message().c_str());
        return static_cast<int>(status.error_code());
    }
    XRWAgentDescription described;
    if (described.eid.fromString(reply.eid().c_str()) != 0 || described.eid != m_peer) {
        setErrorMessage("Agent %s answered with EID \"%s\", expected %s", m_target.c_str(),
                        reply.eid().substr(0, 64).c_str(), m_peer.toString().c_str());
        return -1;
    }
    described.version = reply.version();
    for (const auto& entry : reply.entries()) {
        described.entries.push_back(
            {entry.kind(), entry.role(), entry.name(), entry.description(), entry.module()});
    }
    out = std::move(described);
    return 0;
}

} // namespace XRW
