// SPDX-License-Identifier: Apache-2.0
// What a caller brings to reach agents: the source of its connection.
#pragma once

#include "xrw/runtime/XRWConnectionPrototype.h"
#include "xrw/runtime/XRWRefCounter.h"

namespace XRW {

// Held through intrusive_ptr; an empty provider handle means "in-process".
class XRW_RUNTIME_API XRWAccessProviderPrototype : public virtual XRWRefCounter {
public:
    // The connection to use, or an empty handle when there is none.
    virtual boost::intrusive_ptr<XRWConnectionPrototype> getConnection() = 0;

protected:
    ~XRWAccessProviderPrototype() override;
};

} // namespace XRW
