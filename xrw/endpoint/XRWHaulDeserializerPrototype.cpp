// SPDX-License-Identifier: Apache-2.0
#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"

namespace XRW {

// Defines the sink role's constructor and destructor, which add no work of their own.
XRWHaulDeserializerPrototype::XRWHaulDeserializerPrototype() = default;

XRWHaulDeserializerPrototype::~XRWHaulDeserializerPrototype() = default;

} // namespace XRW
