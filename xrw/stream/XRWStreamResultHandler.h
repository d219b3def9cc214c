// SPDX-License-Identifier: Apache-2.0
// An optional second interface of a haul's handler: the haul's results when it ends.
#pragma once

#include "xrw/runtime/XRWExport.h"
#include "xrw/stream/XRWHaulResults.h"

namespace XRW {

// A handler set on an XRWStreamHaulControl (sync or async) that also derives from this class
// gets onResults once per run, on the thread that runs the haul, after the data transfer
// ended and before the run's outcome is reported: the sink's results, with the source's for
// keys the sink did not give (see XRWHaulResults for the keys). Also for a failed run, with
// what the sides did before it failed; not for a run that failed before its sides opened.
class XRW_KIT_API XRWStreamResultHandler {
public:
    virtual ~XRWStreamResultHandler();

    virtual void onResults(const XRWHaulResults& results) = 0;
};

} // namespace XRW
