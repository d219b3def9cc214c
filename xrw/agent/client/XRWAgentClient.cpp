// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/client/XRWAgentClient.h"

#include "xrw/agent/XRWAgentControl.grpc.pb.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>

namespace XRW {

struct XRWAgentClient::Channel {
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<xrw::agent::XRWAgentControl::Stub> stub;
};

XRWAgentClient::XRWAgentClient(const XRWAgentCredentials& credentials, const std::string& address,
                               std::uint16_t port, const XRWEID& peer)
    : m_channel(std::make_shared<Channel>())
    , m_address(address)
    , m_target(address.find(':') != std::string::npos ? "[" + address + "]" : address)
    , m_peer(peer) {
    m_target += ":" + std::to_string(port);
    // Keep-alive pings notice an agent that stops answering while a request waits.
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    // A channel kept for later hauls retries a lost agent soon, and lets its connection go
    // after minutes without requests.
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
    arguments.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, 5 * 60 * 1000);
    m_channel->channel =
        grpc::CreateCustomChannel(m_target, credentials.forChannel(peer), arguments);
    m_channel->stub = xrw::agent::XRWAgentControl::NewStub(m_channel->channel);
}

XRWAgentClient::~XRWAgentClient() = default;

namespace {

using Stub = xrw::agent::XRWAgentControl::Stub;
template <class Request, class Reply>
using Call = grpc::Status (Stub::*)(grpc::ClientContext*, const Request&, Reply*);

// Before the first request of an endpoint: the channel connects if it is not connected, and
// a connection attempt that fails (an agent under load may drop a handshake, an agent just
// restarted may not listen yet) is followed by one more, given a second at most, before the
// request goes out and fails with gRPC's reason. (A failed channel reports no new state
// until it is ready again, so the second attempt is waited for by time.) Requests about an
// endpoint already open fail at once instead: their agent was reached, and a failure then
// is the haul's.
void reach(grpc::Channel& channel, std::chrono::system_clock::time_point until) {
    grpc_connectivity_state state = channel.GetState(true);
    while (state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING) {
        if (!channel.WaitForStateChange(state, until)) {
            return;
        }
        state = channel.GetState(true);
    }
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
        channel.WaitForStateChange(
            state, std::min(until, std::chrono::system_clock::now() + std::chrono::seconds(1)));
    }
}

enum class Reach { AsIs, First };

// Sends one request and waits for its answer until `deadline` has passed. A cancellation
// given cancels the request when it fires. Returns gRPC's status.
template <class Request, class Reply>
grpc::Status send(grpc::Channel& channel, Stub& stub, Call<Request, Reply> call,
                  const Request& request, Reply& reply, std::chrono::milliseconds deadline,
                  Reach first = Reach::AsIs,
                  const boost::intrusive_ptr<XRWCancellation>& cancellation = {}) {
    auto until = std::chrono::system_clock::now() + deadline;
    if (first == Reach::First) {
        reach(channel, until);
    }
    grpc::ClientContext context;
    context.set_deadline(until);
    std::uint64_t waker = 0;
    if (cancellation) {
        waker = cancellation->onCancel([&context] { context.TryCancel(); });
    }
    grpc::Status status = (stub.*call)(&context, request, &reply);
    if (cancellation) {
        cancellation->removeWaker(waker);
    }
    return status;
}

// Sends a request about `endpoint` whose answer is the endpoint's result. 0 with the result
// in `out`; otherwise the gRPC status code with "Agent <target> <failure>: <reason>" in the
// agent's error text.
int endpointResult(grpc::Channel& channel, Stub& stub,
                   Call<xrw::agent::EndpointRequest, xrw::agent::ResultReply> call,
                   const std::string& target, const char* failure, std::uint64_t endpoint,
                   XRWAgentClient::Outcome& out, std::chrono::milliseconds deadline,
                   const boost::intrusive_ptr<XRWCancellation>& cancellation = {}) {
    xrw::agent::EndpointRequest request;
    request.set_endpoint(endpoint);
    xrw::agent::ResultReply reply;
    grpc::Status status =
        send(channel, stub, call, request, reply, deadline, Reach::AsIs, cancellation);
    if (!status.ok()) {
        setErrorMessage("Agent %s %s: %s", target.c_str(), failure, status.error_message().c_str());
        return static_cast<int>(status.error_code());
    }
    out.code = reply.code();
    out.text = reply.text();
    out.results.clear();
    for (const auto& entry : reply.results()) {
        out.results[entry.first] = entry.second;
    }
    return 0;
}

} // namespace

int XRWAgentClient::describe(XRWAgentDescription& out, std::chrono::milliseconds deadline) {
    xrw::agent::DescribeRequest request;
    xrw::agent::DescribeReply reply;
    grpc::Status status = send(*m_channel->channel, *m_channel->stub, &Stub::Describe, request,
                               reply, deadline, Reach::First);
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

int XRWAgentClient::open(const std::string& kind, const std::string& role, const std::string& name,
                         const std::map<std::string, std::string>& parameters,
                         std::uint64_t& endpoint, std::uint64_t& expectedSize,
                         std::chrono::milliseconds deadline) {
    xrw::agent::OpenRequest request;
    request.set_kind(kind);
    request.set_role(role);
    request.set_name(name);
    for (const auto& entry : parameters) {
        (*request.mutable_parameters())[entry.first] = entry.second;
    }
    xrw::agent::OpenReply reply;
    grpc::Status status = send(*m_channel->channel, *m_channel->stub, &Stub::Open, request, reply,
                               deadline, Reach::First);
    if (!status.ok()) {
        setErrorMessage("Agent %s can't open %s %s \"%s\": %s", m_target.c_str(), kind.c_str(),
                        role.c_str(), name.c_str(), status.error_message().c_str());
        return status.error_code() != 0 ? static_cast<int>(status.error_code()) : -1;
    }
    endpoint = reply.endpoint();
    expectedSize = reply.expected_size();
    return 0;
}

int XRWAgentClient::start(std::uint64_t endpoint, std::string& token, std::uint16_t& dataPort,
                          std::chrono::milliseconds deadline, const XRWEID* forPeer) {
    std::vector<std::string> tokens;
    if (int result = start(endpoint, 1, tokens, dataPort, deadline, forPeer)) {
        return result;
    }
    token = tokens.front();
    return 0;
}

int XRWAgentClient::start(std::uint64_t endpoint, unsigned connections,
                          std::vector<std::string>& tokens, std::uint16_t& dataPort,
                          std::chrono::milliseconds deadline, const XRWEID* forPeer) {
    xrw::agent::StartRequest request;
    request.set_endpoint(endpoint);
    if (forPeer != nullptr) {
        request.set_for_eid(forPeer->toString());
    }
    if (connections > 1) {
        request.set_connections(connections);
    }
    xrw::agent::StartReply reply;
    grpc::Status status =
        send(*m_channel->channel, *m_channel->stub, &Stub::Start, request, reply, deadline);
    if (!status.ok()) {
        setErrorMessage("Agent %s can't start the transfer: %s", m_target.c_str(),
                        status.error_message().c_str());
        return static_cast<int>(status.error_code());
    }
    if (reply.data_port() == 0 || reply.data_port() > 65535) {
        setErrorMessage("Agent %s gave no data port", m_target.c_str());
        return -1;
    }
    const unsigned wanted = connections > 1 ? connections : 1;
    if (reply.token().empty() || static_cast<unsigned>(reply.stripe_tokens_size()) + 1 != wanted) {
        setErrorMessage("Agent %s gave %d token(s) for %u data connection(s)", m_target.c_str(),
                        reply.token().empty() ? 0 : reply.stripe_tokens_size() + 1, wanted);
        return -1;
    }
    tokens.assign(1, reply.token());
    tokens.insert(tokens.end(), reply.stripe_tokens().begin(), reply.stripe_tokens().end());
    dataPort = static_cast<std::uint16_t>(reply.data_port());
    return 0;
}

int XRWAgentClient::push(std::uint64_t endpoint, const std::string& address, std::uint16_t dataPort,
                         const XRWEID& sinkEID, const std::string& token,
                         std::chrono::milliseconds deadline) {
    return push(endpoint, address, dataPort, sinkEID, std::vector<std::string>{token}, deadline);
}

int XRWAgentClient::push(std::uint64_t endpoint, const std::string& address, std::uint16_t dataPort,
                         const XRWEID& sinkEID, const std::vector<std::string>& tokens,
                         std::chrono::milliseconds deadline) {
    xrw::agent::PushRequest request;
    request.set_endpoint(endpoint);
    request.set_address(address);
    request.set_data_port(dataPort);
    request.set_eid(sinkEID.toString());
    if (!tokens.empty()) {
        request.set_token(tokens.front());
        for (std::size_t k = 1; k < tokens.size(); ++k) {
            request.add_stripe_tokens(tokens[k]);
        }
    }
    xrw::agent::PushReply reply;
    grpc::Status status =
        send(*m_channel->channel, *m_channel->stub, &Stub::Push, request, reply, deadline);
    if (!status.ok()) {
        setErrorMessage("Agent %s can't send to agent %s: %s", m_target.c_str(),
                        sinkEID.toString().c_str(), status.error_message().c_str());
        return static_cast<int>(status.error_code());
    }
    return 0;
}

int XRWAgentClient::wait(std::uint64_t endpoint, Outcome& out, std::chrono::milliseconds deadline,
                         boost::intrusive_ptr<XRWCancellation> cancellation) {
    return endpointResult(*m_channel->channel, *m_channel->stub, &Stub::Wait, m_target,
                          "did not report the transfer's result", endpoint, out, deadline,
                          cancellation);
}

int XRWAgentClient::complete(std::uint64_t endpoint, Outcome& out,
                             std::chrono::milliseconds deadline) {
    return endpointResult(*m_channel->channel, *m_channel->stub, &Stub::Complete, m_target,
                          "did not complete the result", endpoint, out, deadline);
}

int XRWAgentClient::finish(std::uint64_t endpoint, Outcome& out,
                           std::chrono::milliseconds deadline) {
    return endpointResult(*m_channel->channel, *m_channel->stub, &Stub::Finish, m_target,
                          "did not finish the endpoint", endpoint, out, deadline);
}

int XRWAgentClient::openData(XRWSslPipe& pipe, boost::intrusive_ptr<XRWSslContext> context,
                             const std::string& token, std::uint16_t dataPort,
                             std::chrono::milliseconds timeout) {
    if (pipe.connect(std::move(context), m_address, dataPort, m_peer, timeout) != 0) {
        return -1;
    }
    pipe.setMessageType(true);
    XRWMessage message(token);
    if (pipe.writeMessage(&message) != 0) {
        std::string reason = getErrorMessage();
        setErrorMessage("Can't send the data token to %s: %s", m_target.c_str(), reason.c_str());
        return -1;
    }
    return 0;
}

} // namespace XRW
