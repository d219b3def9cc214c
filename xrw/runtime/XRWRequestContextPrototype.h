// SPDX-License-Identifier: Apache-2.0
// A request's option record: what the caller asked for, read when the request runs.
#pragma once

#include "xrw/runtime/XRWConnectionPrototype.h"
#include "xrw/runtime/XRWRefCounter.h"
#include "xrw/runtime/XRWRequestHandlerPrototype.h"

#include <cstdint>
#include <string>

namespace XRW {

// Plain fields in a fixed order; the request modifiers write the option fields, the
// request framework reads them. A new context is synchronous, with no handler, no timeout
// (0) and priority 0. Held through intrusive_ptr; used by one thread at a time.
class XRW_RUNTIME_API XRWRequestContextPrototype : public virtual XRWRefCounter {
public:
    XRWRequestContextPrototype();

    // A new context with the same field values (handles shared, texts copied).
    virtual boost::intrusive_ptr<XRWRequestContextPrototype> clone() const;

    std::string m_name; // the request's class, for log lines; set by the framework
    boost::intrusive_ptr<XRWRequestHandlerPrototype> m_handler;
    std::int32_t m_commandCount; // commands ended so far on this context (stops at INT32_MAX)
    bool m_timeoutFlag;
    bool m_cancelled; // set by the framework when the request is abandoned
    bool m_completed; // an asynchronous outcome has been delivered
    bool m_exclusive;
    bool m_progress;
    bool m_log;
    std::int32_t m_timeout;
    std::int32_t m_priority;
    std::string m_remote;
    bool m_remoteFlag;
    std::string m_callId;
    std::string m_session;
    boost::intrusive_ptr<XRWConnectionPrototype> m_connection;
    std::int32_t m_lastCode; // code of the last command ended on this context
    bool m_sync;
    bool m_store;

protected:
    XRWRequestContextPrototype(const XRWRequestContextPrototype& other);
    ~XRWRequestContextPrototype() override;
};

} // namespace XRW
