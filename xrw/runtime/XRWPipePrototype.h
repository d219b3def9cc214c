// SPDX-License-Identifier: Apache-2.0
// The root of the pipe transport's pipe classes.
#pragma once

#include "xrw/runtime/XRWRefCounter.h"

namespace XRW {

// Reference-counted through the shared virtual XRWRefCounter; held through intrusive_ptr.
class XRW_RUNTIME_API XRWPipePrototype : public virtual XRWRefCounter {
protected:
    ~XRWPipePrototype() override;

    // Closes the pipe's handles; `reason` is recorded by transports that report it.
    // Returns 0 on success.
    virtual int close(int reason) = 0;
};

} // namespace XRW
