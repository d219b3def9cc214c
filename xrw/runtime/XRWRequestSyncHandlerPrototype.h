// SPDX-License-Identifier: Apache-2.0
// Handler of a synchronous request: it receives progress while the call runs.
#pragma once

#include "xrw/runtime/XRWRequestHandlerPrototype.h"

namespace XRW {

class XRW_RUNTIME_API XRWRequestSyncHandlerPrototype : public XRWRequestHandlerPrototype {
protected:
    ~XRWRequestSyncHandlerPrototype() override;
};

} // namespace XRW
