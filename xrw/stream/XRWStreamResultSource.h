// SPDX-License-Identifier: Apache-2.0
// An optional second interface of a stream haul's endpoint: the results it hands back.
#pragma once

#include "xrw/runtime/XRWExport.h"
#include "xrw/stream/XRWHaulResults.h"

namespace XRW {

// An endpoint that also derives from this class is asked for its results when the data
// transfer has ended, on every path (a failed haul may still say what it did), by
// XRWStreamHaulControl and by an agent serving the endpoint. Called on the thread that runs
// the haul, after send/receive/complete returned.
class XRW_KIT_API XRWStreamResultSource {
public:
    virtual ~XRWStreamResultSource();

    // Adds this endpoint's results to `results`.
    virtual void results(XRWHaulResults& results) const = 0;
};

} // namespace XRW
