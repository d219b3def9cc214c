// SPDX-License-Identifier: Apache-2.0
// A request that runs in the caller's own process: commands and the progress handler.
#pragma once

#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWRequest.h"
#include "xrw/runtime/XRWRequestErrorData.h"
#include "xrw/runtime/XRWRequestSyncHandlerPrototype.h"

#include <cstdint>

namespace XRW {

// Commands nest: beginCommand() opens one, endCommand(record) closes the one opened last.
//
// endCommand returns:
//  - for a nested command (another command of this request is still open): the record's
//    code, so that the enclosing operation sees the outcome directly;
//  - for the outermost command of a synchronous request (the default; set with sync()):
//    the record's code; the handler is not called with the outcome;
//  - for the outermost command of an asynchronous request (set with async()) that has a
//    handler: 0, meaning "the outcome went to the handler", after the handler's
//    onComplete(record) has run on the calling thread; without a handler the outcome has
//    nowhere else to go, so the record's code is returned;
//  - with no command open: the record's code; nothing else happens.
// The context records the last code (m_lastCode) and counts the commands ended.
//
// getProgressHandler() gives a sync handler that forwards every onProgress to whatever
// handler the caller has set on this request at the moment of the report, so endpoints
// made synchronous with it report progress to the caller's handler. The forwarder keeps
// the context alive, not the request; a request made synchronous with its own progress
// handler drops that link when it is destroyed or assigned over, so the two do not keep
// each other alive. All of this runs on the caller's thread.
//
// Cancellation: every request has one cancellation token of its own, made with the request.
// cancel() (from any thread) cancels it with XRWCancellation::Reason::Cancelled; a cancelled
// request stays cancelled. What is cancelled is for the code that runs the request to
// honour (the streaming haul does: see XRWStreamHaulControl). A copy, and the target of an
// assignment, keep a token of their own: neither is cancelled by copying a cancelled one.
class XRW_RUNTIME_API XRWRequestLocal : public virtual XRWRequest {
public:
    explicit XRWRequestLocal(boost::intrusive_ptr<XRWAccessProviderPrototype> provider);
    XRWRequestLocal(const XRWRequestLocal& other);
    XRWRequestLocal& operator=(const XRWRequestLocal& other);
    ~XRWRequestLocal() override;

    void beginCommand();
    int endCommand(const XRWRequestErrorData& record);

    // The access provider given at construction (may be empty).
    const boost::intrusive_ptr<XRWAccessProviderPrototype>& getAccessProvider() const {
        return m_provider;
    }

    // Cancels this request's token; any thread, any number of times. It takes locks and runs
    // the token's wakers, so it is not async-signal-safe: a program that cancels on a signal
    // calls it from a thread that waits for the signal (sigwait), not from a handler.
    void cancel();
    // This request's token; never null, the same object for the request's whole life.
    boost::intrusive_ptr<XRWCancellation> getCancellation() const;

protected:
    boost::intrusive_ptr<XRWRequestSyncHandlerPrototype> getProgressHandler() const;
    boost::intrusive_ptr<XRWRequestContextPrototype> createContext() const override;

private:
    void detachProgressHandler();

    boost::intrusive_ptr<XRWAccessProviderPrototype> m_provider;
    std::int32_t m_openCommands;
    mutable boost::intrusive_ptr<XRWRequestSyncHandlerPrototype> m_progressHandler;
    const boost::intrusive_ptr<XRWCancellation> m_cancellation;
};

} // namespace XRW
