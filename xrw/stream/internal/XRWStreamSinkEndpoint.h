// SPDX-License-Identifier: Apache-2.0
// The kit's deserializer around a module's XRWHaulSink.
#pragma once

#include "xrw/stream/XRWHaulSink.h"
#include "xrw/stream/XRWStreamDeserializerLocal.h"
#include "xrw/stream/XRWStreamResultSource.h"
#include "xrw/stream/internal/XRWStreamDomainEndpoint.h"

#include <memory>

namespace XRW {

// Made by the creator that XRWStreamModuleRegistration::addStreamHaul registers: init()
// checks the record against the haul's sink schema, open() opens the sink once, receive()
// (opening first for a host that did not) and complete() run the sink's, finish() and the
// destructor close it. Reference counted; see XRWStreamDeserializerLocal for threads.
class XRWStreamSinkEndpoint final : public XRWStreamDeserializerLocal,
                                    public XRWStreamResultSource {
public:
    XRWStreamSinkEndpoint(std::unique_ptr<XRWHaulSink> sink, XRWParameterSchema schema,
                          boost::intrusive_ptr<XRWAccessProviderPrototype> provider);

    int open(XRWStreamContext& context) override;
    int receive(XRWChannelEndPrototype& in, XRWStreamContext& context) override;
    int complete(XRWStreamContext& context) override;
    void results(XRWHaulResults& results) const override;

protected:
    ~XRWStreamSinkEndpoint() override;

    int onInit(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override;
    int onFinish() override;

private:
    XRWStreamDomainEndpoint<XRWHaulSink> m_sink;
};

} // namespace XRW
