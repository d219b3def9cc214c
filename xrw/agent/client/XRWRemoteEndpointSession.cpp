// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/client/XRWRemoteEndpointSession.h"

#include "xrw/module/XRWParameterRecord.h"
#include "xrw/runtime/XRWErrorMessage.h"

namespace XRW {

// Drives one endpoint on another host's agent. open() comes first, as it obtains the endpoint
// number that the later requests carry. The bytes then travel either through this host, over the
// connections openData() makes, or straight between two agents after directTo(). wait(),
// complete() and finish() pass the agent's answers through outcome(), which gathers the results
// and gives one return code. finish() ends the session, and the destructor does so if nobody else
// has.
constexpr std::chrono::milliseconds XRWRemoteEndpointSession::m_controlDeadline;
constexpr std::chrono::milliseconds XRWRemoteEndpointSession::m_transferDeadline;
constexpr std::chrono::milliseconds XRWRemoteEndpointSession::m_abandonDeadline;

// Only stores its arguments; nothing is sent to the agent before open().
XRWRemoteEndpointSession::XRWRemoteEndpointSession(std::shared_ptr<XRWAgentClient> client,
                                                   XRWAgentCredentials credentials,
                                                   std::string kind, std::string role,
                                                   std::string name,
                                                   XRWRemoteSessionOptions options)
    : m_client(std::move(client))
    , m_credentials(std::move(credentials))
    , m_kind(std::move(kind))
    , m_role(std::move(role))
    , m_name(std::move(name))
    , m_options(options) {}

// Covers a session dropped without finish(), so the agent is still told to end the endpoint. The
// result has nowhere to go and is ignored, and the short deadline bounds how long destruction can
// block.
XRWRemoteEndpointSession::~XRWRemoteEndpointSession() {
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
    // Null parameters fail here as well, since the cast then gives null.
    auto* record = dynamic_cast<XRWParameterRecord*>(params.get());
    if (record == nullptr) {
        setErrorMessage("%s takes string-keyed parameters (XRWParameterRecord) only",
                        describe().c_str());
        return -1;
    }
    if (m_open) {
        setErrorMessage("%s is already open", describe().c_str());
        return -1;
    }
    // Kept for outcome(), which compares the agent's results with this record and writes them back
    // into it.
    m_params = params;
    int result = m_client->open(m_kind, m_role, m_name, record->values(), m_endpoint,
                                m_expectedSize, m_controlDeadline);
    // Set only on success, so a failed open() may be tried again and leaves nothing for the
    // destructor to finish.
    m_open = result == 0;
    return result;
}

int XRWRemoteEndpointSession::openData(boost::intrusive_ptr<XRWStripedChannelEnd>& end,
                                       XRWStripedChannelEnd::Direction direction) {
    if (m_options.check() != 0) {
        return -1;
    }
    const unsigned connections = m_options.dataConnections;
    std::vector<std::string> tokens;
    std::uint16_t port = 0;
    if (m_client->start(m_endpoint, connections, tokens, port, m_controlDeadline) != 0) {
        return -1;
    }
    std::vector<boost::intrusive_ptr<XRWChannelEndSsl>> pipes;
    // Pipe k must use token k, because the agent gives the tokens in connection order.
    for (const std::string& token : tokens) {
        pipes.emplace_back(new XRWChannelEndSsl());
        if (m_client->openData(*pipes.back(), m_credentials.getSslContext(), token, port,
                               std::chrono::seconds(30)) != 0) {
            // Saved first, because closing the pipes could overwrite the error text. The pipe that
            // failed is already in the list and is closed with the others.
            std::string reason = getErrorMessage();
            for (auto& pipe : pipes) {
                pipe->shutdown();
                pipe->closeHandle();
            }
            setErrorMessage("%s", reason.c_str());
            return -1;
        }
    }
    // Names the connections for messages. Sending over 4 connections to a "File" endpoint "a"
    // gives: Data connections to File Deserializer "a" on agent, followed by the EID.
    std::string what =
        std::string(direction == XRWStripedChannelEnd::Direction::Send ? "Data connection to "
                                                                       : "Data connection from ") +
        describe();
    if (connections > 1) {
        what = std::string(direction == XRWStripedChannelEnd::Direction::Send
                               ? "Data connections to "
                               : "Data connections from ") +
               describe();
    }
    end = new XRWStripedChannelEnd(std::move(pipes), direction, what);
    return 0;
}

// Called on the source's session with the sink's as argument. The source's options set the number
// of connections; the sink's are not consulted.
int XRWRemoteEndpointSession::directTo(XRWRemoteEndpointSession& sink) {
    if (!m_open || !sink.m_open) {
        setErrorMessage("A remote endpoint is not open");
        return -1;
    }
    if (m_options.check() != 0) {
        return -1;
    }
    const unsigned connections = m_options.dataConnections;
    std::vector<std::string> tokens;
    std::uint16_t port = 0;
    XRWEID source = m_client->getPeerEID();
    // The sink must start first, because push() needs its tokens and port. Passing the source
    // agent's EID asks for tokens meant for that agent, which will connect in place of this host.
    if (sink.m_client->start(sink.m_endpoint, connections, tokens, port, m_controlDeadline,
                             &source) != 0 ||
        m_client->push(m_endpoint, sink.m_client->getAddress(), port, sink.m_client->getPeerEID(),
                       tokens, m_controlDeadline) != 0) {
        return -1;
    }
    // Marked only after both requests succeeded, so a failure leaves both flags unchanged.
    m_direct = true;
    sink.m_direct = true;
    return 0;
}

// Two failures are told apart: a request that got no proper answer returns its own code and leaves
// `out` unread, while an answered one returns the endpoint's code.
int XRWRemoteEndpointSession::outcome(int requestResult, const XRWAgentClient::Outcome& out) {
    if (requestResult != 0) {
        return requestResult;
    }
    // The agent answers with the endpoint's record and results together: what differs from
    // the record given is a result. Both go into the record too, for hosts that read it.
    auto* record = dynamic_cast<XRWParameterRecord*>(m_params.get());
    for (const auto& entry : out.results) {
        const std::string* given = record != nullptr ? record->get(entry.first) : nullptr;
        // If the record holds path=a and the agent answers path=a and size=10, only size becomes a
        // result. A later answer repeating size=10 matches the updated record and changes nothing.
        if (given == nullptr || *given != entry.second) {
            m_results.set(entry.first, entry.second);
        }
        if (record != nullptr) {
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
    // Remembered even if the wait itself succeeded, so that finish() uses the deadline meant for
    // an abandoned transfer.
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
    // Cleared before the request, so neither a second finish() nor the destructor sends it again,
    // even when this one fails.
    m_open = false;
    XRWAgentClient::Outcome out;
    return outcome(
        m_client->finish(m_endpoint, out, m_cancelled ? m_abandonDeadline : m_controlDeadline),
        out);
}

} // namespace XRW
