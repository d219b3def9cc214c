// SPDX-License-Identifier: Apache-2.0
// Receiver of a request's outcome and progress.
#pragma once

#include "xrw/runtime/XRWRefCounter.h"
#include "xrw/runtime/XRWRequestErrorData.h"

#include <cstdint>

namespace XRW {

// Set on a request with async() or sync(). An asynchronous request hands the outcome of
// its outermost command to onComplete; progress reports reach onProgress on the thread
// that reports them. Both do nothing by default. Held through intrusive_ptr.
class XRW_RUNTIME_API XRWRequestHandlerPrototype : public virtual XRWRefCounter {
public:
    virtual void onComplete(const XRWRequestErrorData& result);
    // `total` is 0 when the size of the work is not known.
    virtual void onProgress(std::uint64_t done, std::uint64_t total);

protected:
    ~XRWRequestHandlerPrototype() override;
};

} // namespace XRW
