// SPDX-License-Identifier: Apache-2.0
// The fluent option interface of every request object: each option returns the object.
#pragma once

#include "xrw/runtime/XRWConnectionPrototype.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"
#include "xrw/runtime/XRWRequestHandlerPrototype.h"

#include <string>

namespace XRW {

// Options are recorded in the object's request context and return getThis(), so that a
// caller can chain them with the object's own operation:
//     endpoint->sync(handler, "")->create();
// Handles are taken by value (the callee holds its own reference for the call), texts by
// constant reference. No option checks its arguments. Not thread-safe: options are set by
// the thread that owns the object, before it runs.
template <class T> class XRWRequestModificator {
public:
    virtual ~XRWRequestModificator() {}

    // Transaction bracket; 0 for success.
    virtual int beginTransaction() = 0;
    virtual int endTransaction(boost::intrusive_ptr<XRWRequestHandlerPrototype> handler) = 0;

    // Asynchronous or synchronous completion with `handler`; a non-empty `id` becomes the
    // call identifier, an empty one keeps the identifier already set.
    virtual T* async(boost::intrusive_ptr<XRWRequestHandlerPrototype> handler,
                     const std::string& id) = 0;
    virtual T* sync(boost::intrusive_ptr<XRWRequestHandlerPrototype> handler,
                    const std::string& id) = 0;
    virtual T* timeout(int value, bool flag) = 0;
    virtual T* remote(const std::string& text, bool flag) = 0;
    virtual T* priority(int value) = 0;
    virtual T* exclusive() = 0;
    virtual T* connection(boost::intrusive_ptr<XRWConnectionPrototype> handle) = 0;
    virtual T* progress(bool flag) = 0;
    virtual T* log(bool flag) = 0;
    virtual T* session(const std::string& text) = 0;
    virtual T* store() = 0;

protected:
    // The object itself.
    virtual T* getThis() = 0;
};

} // namespace XRW
