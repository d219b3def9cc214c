// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/internal/XRWStreamSinkEndpoint.h"

#include <utility>

namespace XRW {

XRWStreamSinkEndpoint::XRWStreamSinkEndpoint(
    std::unique_ptr<XRWHaulSink> sink, XRWParameterSchema schema,
    boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWStreamDeserializerLocal(std::move(provider))
    , m_sink(std::move(sink), std::move(schema)) {}

XRWStreamSinkEndpoint::~XRWStreamSinkEndpoint() = default;

int XRWStreamSinkEndpoint::onInit(boost::shared_ptr<XRWConnectionInfo>,
                                  boost::shared_ptr<XRWHaulSerializerBaseParams> params) {
    return m_sink.accept(params).within("destination").publish();
}

int XRWStreamSinkEndpoint::onFinish() {
    m_sink.close();
    return 0;
}

int XRWStreamSinkEndpoint::open(XRWStreamContext& context) {
    return m_sink.open(context).publish();
}

int XRWStreamSinkEndpoint::receive(XRWChannelEndPrototype& in, XRWStreamContext& context) {
    const XRWStatus opened = m_sink.open(context);
    return (opened.ok() ? m_sink.domain().receive(in, context) : opened).publish();
}

int XRWStreamSinkEndpoint::complete(XRWStreamContext& context) {
    return m_sink.domain().complete(context).publish();
}

void XRWStreamSinkEndpoint::results(XRWHaulResults& results) const {
    m_sink.results(results);
}

} // namespace XRW
