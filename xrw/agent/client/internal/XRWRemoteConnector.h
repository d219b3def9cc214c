// SPDX-License-Identifier: Apache-2.0
// The connector of a proxy endpoint: a local channel, and a direct path between two agents.
#pragma once

#include "xrw/agent/client/XRWRemoteEndpointSession.h"
#include "xrw/channel/XRWHaulConnectorLocal.h"

namespace XRW {

// Made by XRWRemoteSerializer and XRWRemoteDeserializer of themselves; holds its endpoint
// (and so the session). connect(other) makes the local channel the streaming haul runs on,
// as the in-process connector does; when this is a remote source's connector and `other` a
// remote sink's, it first joins the two agents (XRWRemoteEndpointSession::directTo), so the
// bytes go from one agent to the other and the local channel carries none. A failed join
// gives an empty handle with the reason in the agent's error text.
class XRW_API XRWRemoteConnector : public XRWHaulConnectorLocal {
public:
    XRWRemoteConnector(boost::intrusive_ptr<XRWHaulSerializerBasePrototype> endpoint,
                       XRWRemoteEndpointSession& session, bool source);
    boost::intrusive_ptr<XRWChannelPrototype>
    connect(boost::shared_ptr<XRWHaulConnector> other) override;

private:
    XRWRemoteEndpointSession& m_session;
    bool m_source;
};

} // namespace XRW
