// SPDX-License-Identifier: Apache-2.0
// The sink role: the endpoint that consumes a haul's data.
#pragma once

#include "xrw/endpoint/XRWHaulSerializerBasePrototype.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWFunctional.h"

namespace XRW {

// Gives the endpoint its type for haul controls and the factory; adds no operation. A
// concrete endpoint implements the endpoint base's abstract operations (an in-process one
// by also deriving from XRWHaulSerializerBaseLocalPrototype).
class XRW_API XRWHaulDeserializerPrototype : public XRWFunctional,
                                             public virtual XRWHaulSerializerBasePrototype {
public:
    XRWHaulDeserializerPrototype();

protected:
    ~XRWHaulDeserializerPrototype() override;
};

} // namespace XRW
