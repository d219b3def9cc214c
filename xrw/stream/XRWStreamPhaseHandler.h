// SPDX-License-Identifier: Apache-2.0
// An optional second interface of a haul's handler: the named phases of a streaming haul.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <string>

namespace XRW {

// A handler set on an XRWStreamHaulControl (sync or async) that also derives from this
// class gets onPhase(name) for each XRWStreamContext::setPhase of either side ("sending",
// "syncing", "verifying", or a module's own names). Calls never overlap, but may come from
// the library's data thread as well as from the thread that runs the haul.
class XRW_KIT_API XRWStreamPhaseHandler {
public:
    virtual ~XRWStreamPhaseHandler();

    virtual void onPhase(const std::string& phase) = 0;
};

} // namespace XRW
