// SPDX-License-Identifier: Apache-2.0
#include "xrw/haul/XRWHaulControl.h"

namespace XRW {

// Constructs, copies and assigns the state of a haul control; the run itself lives in start().
// Copies share the connection records and endpoints through their handles instead of duplicating
// them, and take over the cached transfer protocol, so a filled cache is not read again.
XRWHaulControl::XRWHaulControl(boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWRequest()
    , XRWRequestModificatorImpl<XRWHaulControl>()
    , XRWRequestModificatorLocal<XRWHaulControl>(provider)
    , XRWFunctional() {}

// The most derived class initialises virtual bases itself, so they are named here; one left out
// would be default constructed, not copied.
XRWHaulControl::XRWHaulControl(const XRWHaulControl& other)
    : XRWRequestModificator<XRWHaulControl>(other)
    , XRWRequest(other)
    , XRWRequestModificatorImpl<XRWHaulControl>(other)
    , XRWRequestModificatorLocal<XRWHaulControl>(other)
    , XRWFunctional(other)
    , m_srcConnectionInfo(other.m_srcConnectionInfo)
    , m_dstConnectionInfo(other.m_dstConnectionInfo)
    , m_serializer(other.m_serializer)
    , m_deserializer(other.m_deserializer)
    , m_serializerConnector(other.m_serializerConnector)
    , m_deserializerConnector(other.m_deserializerConnector)
    , m_transferProtocol(other.m_transferProtocol) {}

// Self-assignment needs no check for the members: each handle and the string is assigned its own
// value.
XRWHaulControl& XRWHaulControl::operator=(const XRWHaulControl& other) {
    XRWRequestModificatorLocal<XRWHaulControl>::operator=(other);
    XRWFunctional::operator=(other);
    m_srcConnectionInfo = other.m_srcConnectionInfo;
    m_dstConnectionInfo = other.m_dstConnectionInfo;
    m_serializer = other.m_serializer;
    m_deserializer = other.m_deserializer;
    m_serializerConnector = other.m_serializerConnector;
    m_deserializerConnector = other.m_deserializerConnector;
    m_transferProtocol = other.m_transferProtocol;
    return *this;
}

// Members are released in reverse declaration order; no endpoint operation is called.
XRWHaulControl::~XRWHaulControl() = default;

} // namespace XRW
