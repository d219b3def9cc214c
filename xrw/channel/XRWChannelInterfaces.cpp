// SPDX-License-Identifier: Apache-2.0
// Out-of-line members of the channel, channel-end and connector interfaces.
#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/channel/XRWChannelPrototype.h"
#include "xrw/channel/XRWHaulConnector.h"

namespace XRW {

// Defines the special members of the channel, channel-end and connector bases; only the connector
// has a member to set up or copy, its counted endpoint handle.
XRWChannelEndPrototype::XRWChannelEndPrototype() = default;
XRWChannelEndPrototype::~XRWChannelEndPrototype() = default;

XRWChannelPrototype::XRWChannelPrototype() = default;
XRWChannelPrototype::~XRWChannelPrototype() = default;

XRWHaulConnector::XRWHaulConnector(boost::intrusive_ptr<XRWHaulSerializerBasePrototype> endpoint)
    : m_endpoint(endpoint) {}
XRWHaulConnector::XRWHaulConnector(const XRWHaulConnector& other)
    : m_endpoint(other.m_endpoint) {}
// Self-assignment keeps the endpoint, because intrusive_ptr takes the new reference before it
// releases the old one.
XRWHaulConnector& XRWHaulConnector::operator=(const XRWHaulConnector& other) {
    m_endpoint = other.m_endpoint;
    return *this;
}
XRWHaulConnector::~XRWHaulConnector() = default;

} // namespace XRW
