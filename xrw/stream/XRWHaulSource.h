// SPDX-License-Identifier: Apache-2.0
// A module's source: the domain code that reads what a stream haul moves.
#pragma once

#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/module/XRWParameters.h"
#include "xrw/module/XRWStatus.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/stream/XRWHaulResults.h"
#include "xrw/stream/XRWStreamContext.h"

#include <cstdint>

namespace XRW {

// Registered with XRWStreamModuleRegistration::addStreamHaul, which makes a new source for
// every run and carries it through the library's endpoint classes; the source sees only its
// parameters, its context and the channel. One run:
//
//   step          caller and thread           may acquire          must release
//   open          the haul, running thread    its input            close
//   expectedSize  the haul, running thread    -                    -
//   send          the haul, data thread       buffers              before send returns
//   results       the haul, running thread    -                    -
//   close         the haul, running thread    -                    what open acquired
//
// open(parameters, context) gets the parameters already checked against the schema given to
// addStreamHaul, with the defaults filled in. A step that can block (a FIFO, a lock, a peer)
// waits on context.cancellation()->wakeDescriptor() beside it: the request's cancel() and
// its deadline, which are armed before open, wake it, and the step then returns the status
// of the token (XRWStatus::failure(token.code(), token.text())) or any failure: the haul
// reports the cancel or the deadline either way.
//
// send(out, context) writes the whole stream into `out` and returns success; the haul then
// flushes and ends the stream. A write that fails means the channel broke (the sink failed or
// the run was cancelled): return a failure at once, the haul names the real cause.
//
// close() runs exactly once for every source that was made, on every path (also when open
// failed or was never called, and when an exception left the run). Exceptions from the steps
// pass through to the caller of start().
class XRW_KIT_API XRWHaulSource {
public:
    virtual ~XRWHaulSource();

    // Success by default.
    virtual XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context);
    // The size of the stream when known after open (0: unknown); the sink's context has it.
    virtual std::uint64_t expectedSize() const;
    virtual XRWStatus send(XRWBufferedChannelEnd& out, XRWStreamContext& context) = 0;
    // Adds this source's results (see XRWHaulResults); nothing by default.
    virtual void results(XRWHaulResults& results) const;
    // Nothing by default.
    virtual void close();
};

} // namespace XRW
