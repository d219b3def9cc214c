// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/XRWRequest.h"

namespace XRW {

XRWRequest::XRWRequest() = default;

XRWRequest::XRWRequest(const XRWRequest& other)
    : m_context(other.m_context ? other.m_context->clone()
                                : boost::intrusive_ptr<XRWRequestContextPrototype>()) {}

XRWRequest& XRWRequest::operator=(const XRWRequest& other) {
    if (this != &other) {
        m_context = other.m_context ? other.m_context->clone()
                                    : boost::intrusive_ptr<XRWRequestContextPrototype>();
    }
    return *this;
}

XRWRequest::~XRWRequest() = default;

boost::intrusive_ptr<XRWRequestContextPrototype> XRWRequest::createContext() const {
    return boost::intrusive_ptr<XRWRequestContextPrototype>(new XRWRequestContextPrototype());
}

boost::intrusive_ptr<XRWRequestContextPrototype> XRWRequest::getContext() const {
    if (!m_context) {
        m_context = createContext();
        if (!m_context) {
            // A createContext that gives nothing must not leave the options writing
            // through null: fall back to the base context.
            m_context = XRWRequest::createContext();
        }
    }
    return m_context;
}

} // namespace XRW
