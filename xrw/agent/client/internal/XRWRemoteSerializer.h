// SPDX-License-Identifier: Apache-2.0
// A source endpoint whose work is done by another host's agent.
#pragma once

#include "xrw/agent/client/XRWRemoteEndpointSession.h"
#include "xrw/stream/XRWStreamResultSource.h"
#include "xrw/stream/XRWStreamSerializerLocal.h"

#include <memory>

namespace XRW {

// To the streaming haul of this host it is an in-process source: init opens the agent's
// endpoint (create and init run there), send() receives the bytes the agent's endpoint
// sends over a TLS data connection and passes them on, and returns the agent's result;
// finish finishes the agent's endpoint. The bytes pass through this host (the haul's control
// runs here), except when the sink is remote too: then its connector joins the two agents
// directly (third-party transfer, see XRWRemoteConnector) and send() only waits for the
// source agent's result. Reference counted, held through intrusive_ptr.
class XRW_API XRWRemoteSerializer : public XRWStreamSerializerLocal, public XRWStreamResultSource {
public:
    explicit XRWRemoteSerializer(std::unique_ptr<XRWRemoteEndpointSession> session);

    int send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override;
    std::uint64_t expectedSize() const override;
    boost::shared_ptr<XRWHaulConnector> createConnectorFromSelf() override;
    // The results the agent's endpoint handed back.
    void results(XRWHaulResults& results) const override { results.fillFrom(m_session->results()); }

protected:
    ~XRWRemoteSerializer() override;
    int onInit(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override;
    int onFinish() override;

private:
    std::unique_ptr<XRWRemoteEndpointSession> m_session;
};

} // namespace XRW
