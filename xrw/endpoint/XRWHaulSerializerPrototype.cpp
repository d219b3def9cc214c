// SPDX-License-Identifier: Apache-2.0
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"

namespace XRW {

// Defines the serializer role's constructor and destructor, neither adding any work.
XRWHaulSerializerPrototype::XRWHaulSerializerPrototype() = default;

XRWHaulSerializerPrototype::~XRWHaulSerializerPrototype() = default;

} // namespace XRW
