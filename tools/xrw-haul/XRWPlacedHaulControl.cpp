// SPDX-License-Identifier: Apache-2.0
#include "tools/xrw-haul/XRWPlacedHaulControl.h"

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWHaulRegistries.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <cstring>
#include <utility>

namespace XRW {

namespace {

// The reason an endpoint could not be made: the creator's own text, or which one is missing.
void explainMissing(const char* role, XRWHaulKind kind, const std::string& name,
                    const XRWEID& eid) {
    // An empty message means the creator gave no reason. This works only because both create
    // methods clear the message before they ask the registry; text already set is more specific
    // and is kept.
    if (std::strlen(getErrorMessage()) == 0) {
        setErrorMessage("no %s %s named '%s' for EID %s", toString(kind), role, name.c_str(),
                        eid.toString().c_str());
    }
}

} // namespace

// The provider goes to the base class and is not kept here; the create methods read it back
// through getAccessProvider().
XRWPlacedHaulControl::XRWPlacedHaulControl(
    XRWHaulKind kind, std::string name, boost::intrusive_ptr<XRWAccessProviderPrototype> provider,
    XRWEID source, XRWEID destination)
    : XRWStreamHaulControl(provider)
    , m_kind(kind)
    , m_name(std::move(name))
    , m_source(source)
    , m_destination(destination) {}

XRWPlacedHaulControl::~XRWPlacedHaulControl() = default;

boost::intrusive_ptr<XRWHaulSerializerPrototype> XRWPlacedHaulControl::createSerializer() {
    // Clears text left by earlier work, which explainMissing() would otherwise take for this
    // creator's reason.
    setErrorMessage("%s", "");
    boost::intrusive_ptr<XRWHaulSerializerPrototype> endpoint =
        XRWHaulRegistries::serializer(XRWFunctionality<XRWHaulControlFactory>::kit(), m_kind)
            .get(m_source, getAccessProvider(), m_name);
    if (!endpoint) {
        // The null endpoint is still returned to the caller, now with a message that is not empty.
        explainMissing("serializer", m_kind, m_name, m_source);
    }
    return endpoint;
}

boost::intrusive_ptr<XRWHaulDeserializerPrototype> XRWPlacedHaulControl::createDeserializer() {
    // The deserializer needs its own clearing, or a message set since the serializer was made
    // could hide the reason for this failure.
    setErrorMessage("%s", "");
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> endpoint =
        XRWHaulRegistries::deserializer(XRWFunctionality<XRWHaulControlFactory>::kit(), m_kind)
            .get(m_destination, getAccessProvider(), m_name);
    if (!endpoint) {
        explainMissing("deserializer", m_kind, m_name, m_destination);
    }
    return endpoint;
}

} // namespace XRW
