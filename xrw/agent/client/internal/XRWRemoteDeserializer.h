// SPDX-License-Identifier: Apache-2.0
// A sink endpoint whose work is done by another host's agent.
#pragma once

#include "xrw/agent/client/XRWRemoteEndpointSession.h"
#include "xrw/stream/XRWStreamDeserializerLocal.h"
#include "xrw/stream/XRWStreamResultSource.h"

#include <memory>

namespace XRW {

// To the streaming haul of this host it is an in-process sink: init opens the agent's
// endpoint, receive() passes the haul's bytes to it over a TLS data connection (ending that
// connection cleanly at the end of the stream, or shutting it down when the stream broke, so
// that the agent's sink never takes a broken stream for a whole one) and returns the
// agent's result; complete() and finish run on the agent. Reference counted, held through
// intrusive_ptr.
class XRW_API XRWRemoteDeserializer : public XRWStreamDeserializerLocal,
                                      public XRWStreamResultSource {
public:
    explicit XRWRemoteDeserializer(std::unique_ptr<XRWRemoteEndpointSession> session);

    int receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override;
    int complete(XRWStreamContext& context) override;
    boost::shared_ptr<XRWHaulConnector> createConnectorFromSelf() override;
    // The results the agent's endpoint handed back.
    void results(XRWHaulResults& results) const override { results.fillFrom(m_session->results()); }

protected:
    ~XRWRemoteDeserializer() override;
    int onInit(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override;
    int onFinish() override;

private:
    std::unique_ptr<XRWRemoteEndpointSession> m_session;
};

} // namespace XRW
