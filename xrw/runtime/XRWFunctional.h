// SPDX-License-Identifier: Apache-2.0
// Base class of the agent's functional objects (haul controls, endpoint roles).
#pragma once

#include "xrw/runtime/XRWExport.h"

namespace XRW {

// No state; its only virtual operation is the destructor.
class XRW_RUNTIME_API XRWFunctional {
public:
    XRWFunctional() = default;
    XRWFunctional(const XRWFunctional&) = default;
    XRWFunctional& operator=(const XRWFunctional&) = default;

protected:
    virtual ~XRWFunctional();
};

} // namespace XRW
