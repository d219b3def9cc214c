// SPDX-License-Identifier: Apache-2.0
// A connection to an agent, as an access provider hands it out.
#pragma once

#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWRefCounter.h"

#include <string>

namespace XRW {

// Held through intrusive_ptr. The factory asks only isLocal(), to decide whether an
// environment is served in-process.
class XRW_RUNTIME_API XRWConnectionPrototype : public virtual XRWRefCounter {
public:
    // The peer's address text; empty by default.
    virtual std::string getPeerAddress() const;
    // Whether the connection is usable; true by default.
    virtual bool isConnected() const;
    // True when the environment `eid` is served in this process.
    virtual bool isLocal(const XRWEID& eid) const = 0;

protected:
    ~XRWConnectionPrototype() override;
};

} // namespace XRW
