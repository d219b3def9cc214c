// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/internal/XRWStreamSourceEndpoint.h"

#include <utility>

namespace XRW {

XRWStreamSourceEndpoint::XRWStreamSourceEndpoint(
    std::unique_ptr<XRWHaulSource> source, XRWParameterSchema schema,
    boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWStreamSerializerLocal(std::move(provider))
    , m_source(std::move(source), std::move(schema)) {}

XRWStreamSourceEndpoint::~XRWStreamSourceEndpoint() = default;

int XRWStreamSourceEndpoint::onInit(boost::shared_ptr<XRWConnectionInfo>,
                                    boost::shared_ptr<XRWHaulSerializerBaseParams> params) {
    return m_source.accept(params).within("source").publish();
}

int XRWStreamSourceEndpoint::onFinish() {
    m_source.close();
    return 0;
}

int XRWStreamSourceEndpoint::open(XRWStreamContext& context) {
    return m_source.open(context).publish();
}

std::uint64_t XRWStreamSourceEndpoint::expectedSize() const {
    return m_source.openedWell() ? m_source.domain().expectedSize() : 0;
}

int XRWStreamSourceEndpoint::send(XRWBufferedChannelEnd& out, XRWStreamContext& context) {
    const XRWStatus opened = m_source.open(context);
    return (opened.ok() ? m_source.domain().send(out, context) : opened).publish();
}

void XRWStreamSourceEndpoint::results(XRWHaulResults& results) const {
    m_source.results(results);
}

} // namespace XRW
