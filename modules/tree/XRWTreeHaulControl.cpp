// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeHaulControl.h"

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWHaulRegistries.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamSink.h"
#include "xrw/stream/XRWStreamSource.h"

namespace XRW {

// Finds the two endpoints of a haul in the kit's registries, by the haul's kind and one shared
// name, and accepts them only if they can stream. A failed lookup or check sets the error message
// and gives the caller an empty pointer. The name has to match the one used at registration, so
// both sides use this constant.
const char* const XRWTreeHaulControl::m_name = "tar";

// XRWRequest and XRWRequestModificatorImpl are virtual bases, so the most derived class has to
// initialise them itself; the initialisers in XRWStreamHaulControl are ignored for them.
XRWTreeHaulControl::XRWTreeHaulControl(XRWHaulKind kind,
                                       boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWRequest()
    , XRWRequestModificatorImpl<XRWHaulControl>()
    , XRWStreamHaulControl(provider)
    , m_kind(kind) {}

// The virtual bases are given `other` explicitly; left out, they would be default-constructed and
// the copy would lose their state.
XRWTreeHaulControl::XRWTreeHaulControl(const XRWTreeHaulControl& other)
    : XRWRequest(other)
    , XRWRequestModificatorImpl<XRWHaulControl>(other)
    , XRWStreamHaulControl(other)
    , m_kind(other.m_kind) {}

XRWTreeHaulControl& XRWTreeHaulControl::operator=(const XRWTreeHaulControl& other) {
    XRWStreamHaulControl::operator=(other);
    m_kind = other.m_kind;
    return *this;
}

XRWTreeHaulControl::~XRWTreeHaulControl() = default;

boost::intrusive_ptr<XRWHaulSerializerPrototype> XRWTreeHaulControl::createSerializer() {
    boost::intrusive_ptr<XRWHaulSerializerPrototype> endpoint =
        XRWHaulRegistries::serializer(XRWFunctionality<XRWHaulControlFactory>::kit(), m_kind)
            .getLocal(getAccessProvider(), m_name);
    if (!endpoint) {
        setErrorMessage("no %s serializer is registered under the name '%s'", toString(m_kind),
                        m_name);
    } else if (!dynamic_cast<XRWStreamSource*>(endpoint.get())) {
        setErrorMessage("the %s serializer '%s' is not a stream source", toString(m_kind), m_name);
        // Letting go of the endpoint makes a wrong type look the same to the caller as a missing
        // one: an empty pointer.
        endpoint.reset();
    }
    return endpoint;
}

boost::intrusive_ptr<XRWHaulDeserializerPrototype> XRWTreeHaulControl::createDeserializer() {
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> endpoint =
        XRWHaulRegistries::deserializer(XRWFunctionality<XRWHaulControlFactory>::kit(), m_kind)
            .getLocal(getAccessProvider(), m_name);
    if (!endpoint) {
        setErrorMessage("no %s deserializer is registered under the name '%s'", toString(m_kind),
                        m_name);
    } else if (!dynamic_cast<XRWStreamSink*>(endpoint.get())) {
        setErrorMessage("the %s deserializer '%s' is not a stream sink", toString(m_kind), m_name);
        endpoint.reset();
    }
    return endpoint;
}

} // namespace XRW
