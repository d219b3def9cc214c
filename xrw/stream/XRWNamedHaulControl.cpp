// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWNamedHaulControl.h"

#include "xrw/module/XRWHaulRegistries.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <utility>

namespace XRW {

namespace {

// The endpoint, or an empty handle with the reason when the registry has none under the name.
template <class Endpoint>
Endpoint found(Endpoint endpoint, const char* role, XRWHaulKind kind, const std::string& name) {
    // Only the message is set here; the empty handle itself is the failure that both create
    // methods hand back.
    if (!endpoint) {
        setErrorMessage("no %s %s is registered under the name '%s'", toString(kind), role,
                        name.c_str());
    }
    return endpoint;
}

} // namespace

// The name is not looked up here, so an unregistered one shows up only when an endpoint is
// created. The factory is kept by address and not owned.
XRWNamedHaulControl::XRWNamedHaulControl(XRWHaulControlFactory& factory, XRWHaulKind kind,
                                         std::string name,
                                         boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWRequest()
    , XRWRequestModificatorImpl<XRWHaulControl>()
    , XRWStreamHaulControl(provider)
    , m_factory(&factory)
    , m_kind(kind)
    , m_name(std::move(name)) {}

// XRWRequest and the modificator are virtual bases, so this most derived constructor must pass
// them `other`; without that they would be default-constructed and their state not copied.
XRWNamedHaulControl::XRWNamedHaulControl(const XRWNamedHaulControl& other)
    : XRWRequest(other)
    , XRWRequestModificatorImpl<XRWHaulControl>(other)
    , XRWStreamHaulControl(other)
    , m_factory(other.m_factory)
    , m_kind(other.m_kind)
    , m_name(other.m_name) {}

XRWNamedHaulControl& XRWNamedHaulControl::operator=(const XRWNamedHaulControl& other) {
    XRWStreamHaulControl::operator=(other);
    m_factory = other.m_factory;
    m_kind = other.m_kind;
    m_name = other.m_name;
    return *this;
}

XRWNamedHaulControl::~XRWNamedHaulControl() = default;

boost::intrusive_ptr<XRWHaulSerializerPrototype> XRWNamedHaulControl::createSerializer() {
    // The deadline and cancel() cover the making, create() and init() of both endpoints.
    beginRun();
    return found(
        XRWHaulRegistries::serializer(*m_factory, m_kind).getLocal(getAccessProvider(), m_name),
        "serializer", m_kind, m_name);
}

// Does not call beginRun() again: that would replace the token and restart the deadline. With a
// timeout of 30 seconds, 10 spent making the endpoints leave 20 for process(), which reuses the
// token from createSerializer().
boost::intrusive_ptr<XRWHaulDeserializerPrototype> XRWNamedHaulControl::createDeserializer() {
    return found(
        XRWHaulRegistries::deserializer(*m_factory, m_kind).getLocal(getAccessProvider(), m_name),
        "deserializer", m_kind, m_name);
}

} // namespace XRW
