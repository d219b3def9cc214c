// SPDX-License-Identifier: Apache-2.0
// The option interface of in-process request objects, over the local request.
#pragma once

#include "xrw/request/XRWRequestModificatorImpl.h"
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWRequestLocal.h"

namespace XRW {

// Options land in the context that XRWRequestLocal makes. The options that only mean
// something for a remote request (remote, exclusive, connection, session) are accepted and
// record nothing; `connection` releases its handle on return. Transactions always succeed.
// getThis stays for the concrete class; createContext is XRWRequestLocal's.
template <class T>
class XRWRequestModificatorLocal : public virtual XRWRequestModificatorImpl<T>,
                                   public XRWRequestLocal {
public:
    explicit XRWRequestModificatorLocal(boost::intrusive_ptr<XRWAccessProviderPrototype> provider)
        : XRWRequest()
        , XRWRequestModificatorImpl<T>()
        , XRWRequestLocal(provider) {}
    XRWRequestModificatorLocal(const XRWRequestModificatorLocal& other)
        : XRWRequest(other)
        , XRWRequestModificatorImpl<T>(other)
        , XRWRequestLocal(other) {}
    XRWRequestModificatorLocal& operator=(const XRWRequestModificatorLocal& other) {
        XRWRequest::operator=(other);
        XRWRequestLocal::operator=(other);
        return *this;
    }
    ~XRWRequestModificatorLocal() override {}

    int beginTransaction() override { return 0; }
    int endTransaction(boost::intrusive_ptr<XRWRequestHandlerPrototype>) override { return 0; }

    T* remote(const std::string&, bool) override { return this->getThis(); }
    T* exclusive() override { return this->getThis(); }
    T* connection(boost::intrusive_ptr<XRWConnectionPrototype>) override { return this->getThis(); }
    T* session(const std::string&) override { return this->getThis(); }
};

} // namespace XRW
