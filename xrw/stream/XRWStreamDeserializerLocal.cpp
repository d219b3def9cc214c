// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWStreamDeserializerLocal.h"

namespace XRW {

// Hands the provider, null included, to XRWHaulEndpointLocal alone; the deserializer and sink
// bases are default-constructed.
XRWStreamDeserializerLocal::XRWStreamDeserializerLocal(
    boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWHaulEndpointLocal(provider) {}

XRWStreamDeserializerLocal::~XRWStreamDeserializerLocal() = default;

} // namespace XRW
