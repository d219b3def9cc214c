// SPDX-License-Identifier: Apache-2.0
// The kit's serializer around a module's XRWHaulSource.
#pragma once

#include "xrw/stream/XRWHaulSource.h"
#include "xrw/stream/XRWStreamResultSource.h"
#include "xrw/stream/XRWStreamSerializerLocal.h"
#include "xrw/stream/internal/XRWStreamDomainEndpoint.h"

#include <memory>

namespace XRW {

// Made by the creator that XRWStreamModuleRegistration::addStreamHaul registers: init()
// checks the record against the haul's source schema, open() opens the source once, send()
// (opening first for a host that did not) runs the source's send, finish() and the
// destructor close it. Reference counted; see XRWStreamSerializerLocal for threads.
class XRWStreamSourceEndpoint final : public XRWStreamSerializerLocal,
                                      public XRWStreamResultSource {
public:
    XRWStreamSourceEndpoint(std::unique_ptr<XRWHaulSource> source, XRWParameterSchema schema,
                            boost::intrusive_ptr<XRWAccessProviderPrototype> provider);

    XRWHaulSource& source() { return m_source.domain(); }

    int open(XRWStreamContext& context) override;
    std::uint64_t expectedSize() const override;
    int send(XRWBufferedChannelEnd& out, XRWStreamContext& context) override;
    void results(XRWHaulResults& results) const override;

protected:
    ~XRWStreamSourceEndpoint() override;

    int onInit(boost::shared_ptr<XRWConnectionInfo> connectionInfo,
               boost::shared_ptr<XRWHaulSerializerBaseParams> params) override;
    int onFinish() override;

private:
    XRWStreamDomainEndpoint<XRWHaulSource> m_source;
};

} // namespace XRW
