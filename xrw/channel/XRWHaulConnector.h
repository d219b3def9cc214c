// SPDX-License-Identifier: Apache-2.0
// What an endpoint makes of itself so that it can be joined to its peer.
#pragma once

#include "xrw/channel/XRWChannelPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerBasePrototype.h"
#include "xrw/runtime/XRWExport.h"

#include <boost/shared_ptr.hpp>

namespace XRW {

// Held through shared_ptr. It keeps its endpoint alive (one counted reference) for as long
// as it exists. connect(other) yields a channel whose getSrc() end belongs to the source
// side and getDst() end to the sink side, or an empty handle when none could be made.
class XRW_API XRWHaulConnector {
public:
    explicit XRWHaulConnector(boost::intrusive_ptr<XRWHaulSerializerBasePrototype> endpoint);
    XRWHaulConnector(const XRWHaulConnector& other);
    XRWHaulConnector& operator=(const XRWHaulConnector& other);
    virtual ~XRWHaulConnector();

    virtual boost::intrusive_ptr<XRWChannelPrototype>
    connect(boost::shared_ptr<XRWHaulConnector> other) = 0;

protected:
    boost::intrusive_ptr<XRWHaulSerializerBasePrototype> m_endpoint;
};

} // namespace XRW
