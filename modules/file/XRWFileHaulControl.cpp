// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileHaulControl.h"

#include "modules/file/XRWFileDeserializerLocal.h"
#include "modules/file/XRWFileSerializerLocal.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/runtime/XRWErrorMessage.h"

namespace XRW {

namespace {

// Creates the two endpoints of a file haul from the kit's registries and rejects any that is not
// of this module's types. The source has to be made before the sink, since createDeserializer()
// hands the endpoint held in m_serializer to the new sink, which later checks its byte count and
// digest against it. Each refusal sets the error text and comes back as a null pointer, so a
// caller has to test the result.
void notFileEndpoint(const char* role) {
    setErrorMessage("the File %s registered as '%s' is not one of the file-haul endpoints", role,
                    XRWFileHaulControl::m_endpointName);
}

} // namespace

const char* const XRWFileHaulControl::m_endpointName = "local";

XRWFileHaulControl::XRWFileHaulControl(boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWRequest()
    , XRWRequestModificatorImpl<XRWHaulControl>()
    , XRWStreamHaulControl(provider) {}

// The bases named besides XRWStreamHaulControl are virtual, so this class constructs them itself;
// left out here, they would be default-constructed instead of copied from other.
XRWFileHaulControl::XRWFileHaulControl(const XRWFileHaulControl& other)
    : XRWRequest(other)
    , XRWRequestModificatorImpl<XRWHaulControl>(other)
    , XRWStreamHaulControl(other) {}

XRWFileHaulControl& XRWFileHaulControl::operator=(const XRWFileHaulControl& other) {
    XRWStreamHaulControl::operator=(other);
    return *this;
}

XRWFileHaulControl::~XRWFileHaulControl() = default;

boost::intrusive_ptr<XRWHaulSerializerPrototype> XRWFileHaulControl::createSerializer() {
    boost::intrusive_ptr<XRWHaulSerializerPrototype> endpoint =
        XRWFunctionality<XRWHaulControlFactory>::kit().getFileSerializerLocal(getAccessProvider(),
                                                                              m_endpointName);
    if (!endpoint) {
        setErrorMessage("no File serializer is registered under the name '%s'", m_endpointName);
    } else if (!dynamic_cast<XRWFileSerializerLocal*>(endpoint.get())) {
        notFileEndpoint("serializer");
        // Dropping the reference gives a wrong type the same null result as a missing
        // registration; only the error text tells them apart.
        endpoint.reset();
    }
    return endpoint;
}

boost::intrusive_ptr<XRWHaulDeserializerPrototype> XRWFileHaulControl::createDeserializer() {
    boost::intrusive_ptr<XRWHaulDeserializerPrototype> endpoint =
        XRWFunctionality<XRWHaulControlFactory>::kit().getFileDeserializerLocal(getAccessProvider(),
                                                                                m_endpointName);
    if (!endpoint) {
        setErrorMessage("no File deserializer is registered under the name '%s'", m_endpointName);
        return endpoint;
    }
    // A borrowed pointer for the pairing below; endpoint holds the reference that keeps the object
    // alive.
    XRWFileDeserializerLocal* sink = dynamic_cast<XRWFileDeserializerLocal*>(endpoint.get());
    if (!sink) {
        notFileEndpoint("deserializer");
        return boost::intrusive_ptr<XRWHaulDeserializerPrototype>();
    }
    // The run made the serializer first: the sink checks its bytes against that source.
    sink->pairWith(boost::intrusive_ptr<XRWFileSerializerLocal>(
        dynamic_cast<XRWFileSerializerLocal*>(m_serializer.get())));
    return endpoint;
}

} // namespace XRW
