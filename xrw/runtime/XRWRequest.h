// SPDX-License-Identifier: Apache-2.0
// The request base: every request object's option context, made once on first use.
#pragma once

#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"
#include "xrw/runtime/XRWRequestContextPrototype.h"

namespace XRW {

// Inherited virtually by every request object. getContext() makes the context through
// the virtual createContext() on its first call (never in a constructor, so the most
// derived createContext is the one used) and returns that same object on every later
// call. A copy, and the target of an assignment, get a context of their own holding the
// source's option values at that moment; afterwards the two are independent. A request is
// used by one thread at a time.
class XRW_RUNTIME_API XRWRequest {
public:
    XRWRequest();
    XRWRequest(const XRWRequest& other);
    XRWRequest& operator=(const XRWRequest& other);
    virtual ~XRWRequest();

protected:
    // Makes a new, default context. Called at most once per request, by getContext().
    virtual boost::intrusive_ptr<XRWRequestContextPrototype> createContext() const;

    // The request's context; never null.
    boost::intrusive_ptr<XRWRequestContextPrototype> getContext() const;

private:
    mutable boost::intrusive_ptr<XRWRequestContextPrototype> m_context;
};

} // namespace XRW
