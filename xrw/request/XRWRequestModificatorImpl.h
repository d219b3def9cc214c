// SPDX-License-Identifier: Apache-2.0
// The generic option implementation: writes each option into the request context.
#pragma once

#include "xrw/request/XRWRequestModificator.h"
#include "xrw/runtime/XRWRequest.h"

namespace XRW {

// Each option fetches the context from getContext() for every field it writes, writes the
// field and drops the context reference at once, in the order of the fields below; then
// returns getThis(). The transactions and getThis stay for the classes built on this one.
template <class T>
class XRWRequestModificatorImpl : public virtual XRWRequestModificator<T>,
                                  public virtual XRWRequest {
public:
    XRWRequestModificatorImpl()
        : XRWRequest() {}
    XRWRequestModificatorImpl(const XRWRequestModificatorImpl& other)
        : XRWRequest(other) {}
    XRWRequestModificatorImpl& operator=(const XRWRequestModificatorImpl& other) {
        XRWRequest::operator=(other);
        return *this;
    }
    ~XRWRequestModificatorImpl() override {}

    T* async(boost::intrusive_ptr<XRWRequestHandlerPrototype> handler,
             const std::string& id) override {
        return call(false, handler, id);
    }
    T* sync(boost::intrusive_ptr<XRWRequestHandlerPrototype> handler,
            const std::string& id) override {
        return call(true, handler, id);
    }
    T* timeout(int value, bool flag) override {
        getContext()->m_timeout = value;
        getContext()->m_timeoutFlag = flag;
        return this->getThis();
    }
    T* remote(const std::string& text, bool flag) override {
        getContext()->m_remote = text;
        getContext()->m_remoteFlag = flag;
        return this->getThis();
    }
    T* priority(int value) override {
        getContext()->m_priority = value;
        return this->getThis();
    }
    T* exclusive() override {
        getContext()->m_exclusive = true;
        return this->getThis();
    }
    T* connection(boost::intrusive_ptr<XRWConnectionPrototype> handle) override {
        getContext()->m_connection = handle;
        return this->getThis();
    }
    T* progress(bool flag) override {
        getContext()->m_progress = flag;
        return this->getThis();
    }
    T* log(bool flag) override {
        getContext()->m_log = flag;
        return this->getThis();
    }
    T* session(const std::string& text) override {
        getContext()->m_session = text;
        return this->getThis();
    }
    T* store() override {
        getContext()->m_store = true;
        return this->getThis();
    }

private:
    T* call(bool isSync, boost::intrusive_ptr<XRWRequestHandlerPrototype> handler,
            const std::string& id) {
        getContext()->m_handler = handler;
        if (!id.empty()) {
            getContext()->m_callId = id;
        }
        getContext()->m_sync = isSync;
        return this->getThis();
    }
};

} // namespace XRW
