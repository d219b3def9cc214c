// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/XRWRequestContextPrototype.h"

namespace XRW {

// Covers how a request's context values are first set, copied and cloned. A new context starts
// with m_sync true, the other flags false and its numbers at zero. clone() goes through the copy
// constructor, so the result has its own reference count.
XRWRequestContextPrototype::XRWRequestContextPrototype()
    : m_commandCount(0)
    , m_timeoutFlag(false)
    , m_cancelled(false)
    , m_completed(false)
    , m_exclusive(false)
    , m_progress(false)
    , m_log(false)
    , m_timeout(0)
    , m_priority(0)
    , m_remoteFlag(false)
    , m_lastCode(0)
    , m_sync(true)
    , m_store(false) {}

// The base is built afresh because it can't be copied: the count starts at 0 and the pointer made
// in clone() is the first owner. A new member must be listed here too, or clones lose its value.
XRWRequestContextPrototype::XRWRequestContextPrototype(const XRWRequestContextPrototype& other)
    : XRWRefCounter()
    , m_name(other.m_name)
    , m_handler(other.m_handler)
    , m_commandCount(other.m_commandCount)
    , m_timeoutFlag(other.m_timeoutFlag)
    , m_cancelled(other.m_cancelled)
    , m_completed(other.m_completed)
    , m_exclusive(other.m_exclusive)
    , m_progress(other.m_progress)
    , m_log(other.m_log)
    , m_timeout(other.m_timeout)
    , m_priority(other.m_priority)
    , m_remote(other.m_remote)
    , m_remoteFlag(other.m_remoteFlag)
    , m_callId(other.m_callId)
    , m_session(other.m_session)
    , m_connection(other.m_connection)
    , m_lastCode(other.m_lastCode)
    , m_sync(other.m_sync)
    , m_store(other.m_store) {}

XRWRequestContextPrototype::~XRWRequestContextPrototype() = default;

boost::intrusive_ptr<XRWRequestContextPrototype> XRWRequestContextPrototype::clone() const {
    return boost::intrusive_ptr<XRWRequestContextPrototype>(new XRWRequestContextPrototype(*this));
}

} // namespace XRW
