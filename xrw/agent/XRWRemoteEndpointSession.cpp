// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/XRWRemoteEndpointSession.h"

#include "xrw/module/XRWParameterRecord.h"
#include "xrw/runtime/XRWErrorMessage.h"

namespace XRW {

// Carries one endpoint's life on a remote agent through the control client. open comes first and
// gives the endpoint id that the other requests use; then openData builds this host's data
// connections, or directTo has the two agents connect to each other. wait, complete and finish
// pass through outcome, which merges a failed request and the agent's own code into one result.
// m_open tells whether a finish is still owed, and m_cancelled how long it may take.
constexpr std::chrono::milliseconds XRWRemoteEndpointSession::m_controlDeadline;
// Up to C++14 a static constexpr member that is bound to a reference needs a definition like this
// one; copying a duration binds it to the copy constructor's parameter.
constexpr std::chrono::milliseconds XRWRemoteEndpointSession::m_transferDeadline;
constexpr std::chrono::milliseconds XRWRemoteEndpointSession::m_abandonDeadline;

XRWRemoteEndpointSession::XRWRemoteEndpointSession(std::shared_ptr<XRWAgentClient> client,
                                                   XRWAgentCredentials credentials,
                                                   std::string kind, std::string role,
                                                   std::string name)
    : m_client(std::move(client))
    , m_credentials(std::move(credentials))
    , m_kind(std::move(kind))
    , m_role(std::move(role))
    , m_name(std::move(name)) {}

XRWRemoteEndpointSession::~XRWRemoteEndpointSession() {
    // True only after an open that succeeded and with no finish tried since. The outcome is
    // dropped, as a destructor has no way to return it.
    if (m_open) {
        XRWAgentClient::Outcome ignored;
        m_client->finish(m_endpoint, ignored, std::chrono::seconds(5));
    }
}

std::string XRWRemoteEndpointSession::describe() const {
    return m_kind + " " + m_role + " \"" + m_name + "\" on agent " +
           m_client->getPeerEID().toString();
}

int XRWRemoteEndpointSession::open(boost::shared_ptr<XRWHaulSerializerBaseParams> params) {
    auto* record = dynamic_cast<XRWParameterRecord*>(params.get());
    // A null params pointer lands here too, since dynamic_cast of null gives null.
    if (record == nullptr) {
        setErrorMessage("%s takes string-keyed parameters (XRWParameterRecord) only",
                        describe().c_str());
        return -1;
    }
    if (m_open) {
        setErrorMessage("%s is already open", describe().c_str());
        return -1;
    }
    // Kept for outcome, which writes the agent's results back into this same record.
    m_params = params;
    int result = m_client->open(m_kind, m_role, m_name, record->values(), m_endpoint,
                                m_expectedSize, m_controlDeadline);
    m_open = result == 0;
    return result;
}

int XRWRemoteEndpointSession::openData(boost::intrusive_ptr<XRWChannelEndSsl>& pipe) {
    std::string token;
    std::uint16_t port = 0;
    if (m_client->start(m_endpoint, token, port, m_controlDeadline) != 0) {
        return -1;
    }
    pipe = new XRWChannelEndSsl();
    return m_client->openData(*pipe, m_credentials.getSslContext(), token, port,
                              std::chrono::seconds(30));
}

int XRWRemoteEndpointSession::directTo(XRWRemoteEndpointSession& sink) {
    if (!m_open || !sink.m_open) {
        setErrorMessage("A remote endpoint is not open");
        return -1;
    }
    std::string token;
    std::uint16_t port = 0;
    XRWEID source = m_client->getPeerEID();
    if (sink.m_client->start(sink.m_endpoint, token, port, m_controlDeadline, &source) != 0 ||
        m_client->push(m_endpoint, sink.m_client->getAddress(), port, sink.m_client->getPeerEID(),
                       token, m_controlDeadline) != 0) {
        return -1;
    }
    m_direct = true;
    sink.m_direct = true;
    return 0;
}

// Results are written back even when the agent reports a failure, but not when the request itself
// failed. A request result of 0 with code 5 and no text returns 5 and sets the fallback text.
int XRWRemoteEndpointSession::outcome(int requestResult, const XRWAgentClient::Outcome& out) {
    if (requestResult != 0) {
        return requestResult;
    }
    if (auto* record = dynamic_cast<XRWParameterRecord*>(m_params.get())) {
        for (const auto& entry : out.results) {
            record->set(entry.first, entry.second);
        }
    }
    if (out.code != 0) {
        setErrorMessage("%s", out.text.empty() ? "the remote endpoint failed" : out.text.c_str());
    }
    return out.code;
}

int XRWRemoteEndpointSession::wait(XRWStreamContext& context) {
    XRWAgentClient::Outcome out;
    int result = m_client->wait(m_endpoint, out, m_transferDeadline, context.cancellation());
    // Noted whatever the result is, so that finish takes the short deadline, 2 seconds in place of
    // 30.
    if (context.isCancelled()) {
        m_cancelled = true;
    }
    return outcome(result, out);
}

int XRWRemoteEndpointSession::complete() {
    XRWAgentClient::Outcome out;
    return outcome(m_client->complete(m_endpoint, out, m_controlDeadline), out);
}

int XRWRemoteEndpointSession::finish() {
    if (!m_open) {
        return 0;
    }
    // Cleared before the request, so a repeated call returns 0 without asking the agent again,
    // even if this one fails.
    m_open = false;
    XRWAgentClient::Outcome out;
    return outcome(
        m_client->finish(m_endpoint, out, m_cancelled ? m_abandonDeadline : m_controlDeadline),
        out);
}

} // namespace XRW
