// SPDX-License-Identifier: Apache-2.0
#include "xrw/channel/XRWHaulConnectorLocal.h"

#include "xrw/channel/XRWChannelLocalPrototype.h"

namespace XRW {

// Passes the endpoint handle to the connector base on construction, copy and assignment, while
// connect builds a channel from nothing but a new object.
XRWHaulConnectorLocal::XRWHaulConnectorLocal(
    boost::intrusive_ptr<XRWHaulSerializerBasePrototype> endpoint)
    : XRWHaulConnector(endpoint) {}

XRWHaulConnectorLocal::XRWHaulConnectorLocal(const XRWHaulConnectorLocal& other)
    : XRWHaulConnector(other) {}

XRWHaulConnectorLocal& XRWHaulConnectorLocal::operator=(const XRWHaulConnectorLocal& other) {
    XRWHaulConnector::operator=(other);
    return *this;
}

XRWHaulConnectorLocal::~XRWHaulConnectorLocal() = default;

boost::intrusive_ptr<XRWChannelPrototype>
XRWHaulConnectorLocal::connect(boost::shared_ptr<XRWHaulConnector>) {
    // The handle owns the channel from here on, so the early return below also deletes it.
    boost::intrusive_ptr<XRWChannelLocalPrototype> channel(new XRWChannelLocalPrototype());
    // create() is protected; this call compiles because the channel class names this connector a
    // friend.
    if (channel->create() != 0) {
        return boost::intrusive_ptr<XRWChannelPrototype>();
    }
    return channel;
}

} // namespace XRW
