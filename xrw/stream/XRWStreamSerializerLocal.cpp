// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWStreamSerializerLocal.h"

namespace XRW {

// XRWHaulEndpointLocal alone receives the provider, with no null test here; the serializer and
// source bases are default-constructed.
XRWStreamSerializerLocal::XRWStreamSerializerLocal(
    boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
    : XRWHaulEndpointLocal(provider) {}

XRWStreamSerializerLocal::~XRWStreamSerializerLocal() = default;

} // namespace XRW
