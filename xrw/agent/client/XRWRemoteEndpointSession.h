// SPDX-License-Identifier: Apache-2.0
// One endpoint served by another host's agent, as the proxy endpoints of this host drive it.
#pragma once

#include "xrw/agent/client/XRWAgentClient.h"
#include "xrw/agent/client/XRWAgentCredentials.h"
#include "xrw/agent/client/XRWRemoteSessionOptions.h"
#include "xrw/agent/client/XRWStripedChannelEnd.h"
#include "xrw/agent/transport/XRWChannelEndSsl.h"
#include "xrw/endpoint/XRWHaulSerializerBaseParams.h"
#include "xrw/endpoint/XRWHaulSerializerBasePrototype.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/stream/XRWHaulResults.h"
#include "xrw/stream/XRWStreamContext.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace XRW {

// Used by XRWRemoteSerializer and XRWRemoteDeserializer on the haul's threads, one call at a
// time. open() sends the parameter record (which must be an XRWParameterRecord: remote
// endpoints take string-keyed parameters only); openData() makes the data connections, each
// with a single-use token the agent gives; a cancellation of the run shuts them down, so no
// transfer stays blocked on the agent.
//
// How many data connections a transfer uses (the third-party one included) is the
// session's options' choice (XRWRemoteSessionOptions), checked when the data connections
// are made. Results the agent reports are written
// back into the record. The destructor finishes an endpoint still open (best effort).
class XRW_API XRWRemoteEndpointSession {
public:
    // Control requests wait at most this long; the end of a transfer (wait) longer.
    static constexpr std::chrono::milliseconds m_controlDeadline{30000};
    static constexpr std::chrono::milliseconds m_transferDeadline{24 * 3600 * 1000};
    // Finish waits at most this long once the run was cancelled or its deadline passed: the
    // agent may be out of reach then, and it finishes an endpoint left idle by itself.
    static constexpr std::chrono::milliseconds m_abandonDeadline{2000};

    XRWRemoteEndpointSession(std::shared_ptr<XRWAgentClient> client,
                             XRWAgentCredentials credentials, std::string kind, std::string role,
                             std::string name,
                             XRWRemoteSessionOptions options = XRWRemoteSessionOptions());
    ~XRWRemoteEndpointSession();
    XRWRemoteEndpointSession(const XRWRemoteEndpointSession&) = delete;
    XRWRemoteEndpointSession& operator=(const XRWRemoteEndpointSession&) = delete;

    // 0, or non-zero with the reason in the agent's error text.
    int open(boost::shared_ptr<XRWHaulSerializerBaseParams> params);
    // Makes the transfer's data connections and the end over them, sending (`Send`: this
    // host's bytes go to the agent's sink) or receiving.
    int openData(boost::intrusive_ptr<XRWStripedChannelEnd>& end,
                 XRWStripedChannelEnd::Direction direction);
    // The transfer's result on the agent (after the data connection ended), then complete
    // and finish; each 0 or the agent's code with its text.
    int wait(XRWStreamContext& context);
    int complete();
    int finish();

    // Third-party transfer: asks the sink's agent (of `sink`, opened) for a token for this
    // source's agent and tells this source's agent to send there itself. Both sessions are
    // direct afterwards: their proxies only wait for the agents' results. 0, or non-zero
    // with the reason in the agent's error text.
    int directTo(XRWRemoteEndpointSession& sink);
    bool isDirect() const { return m_direct; }

    std::uint64_t expectedSize() const { return m_expectedSize; }
    // What the agent's endpoint handed back so far (its results, without the keys it was
    // given unchanged).
    const XRWHaulResults& results() const { return m_results; }
    // "File Serializer \"bytes\" on agent EID".
    std::string describe() const;

private:
    int outcome(int requestResult, const XRWAgentClient::Outcome& out);

    std::shared_ptr<XRWAgentClient> m_client;
    XRWAgentCredentials m_credentials;
    std::string m_kind;
    std::string m_role;
    std::string m_name;
    XRWRemoteSessionOptions m_options;
    boost::shared_ptr<XRWHaulSerializerBaseParams> m_params;
    std::uint64_t m_endpoint = 0;
    std::uint64_t m_expectedSize = 0;
    bool m_open = false;
    bool m_direct = false;
    bool m_cancelled = false;
    XRWHaulResults m_results;
};

} // namespace XRW
