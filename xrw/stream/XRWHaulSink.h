// SPDX-License-Identifier: Apache-2.0
// A module's sink: the domain code that consumes what a stream haul moves and makes the
// result final.
#pragma once

#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/module/XRWParameters.h"
#include "xrw/module/XRWStatus.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/stream/XRWHaulResults.h"
#include "xrw/stream/XRWStreamContext.h"

namespace XRW {

// Registered with XRWStreamModuleRegistration::addStreamHaul beside its source; a new sink
// for every run. One run, all steps on the thread that runs the haul:
//
//   step      when                                       may acquire     must release
//   open      after the source opened                    its output      close
//   receive   while the source sends                     buffers         before it returns
//   complete  both sides succeeded, run not cancelled    -               (puts the output
//                                                                         in place)
//   results   after the transfer, on every path          -               -
//   close     last, on every path                        -               what was not
//                                                                         completed
//
// open(parameters, context): as XRWHaulSource::open; context.localSource() is the run's
// source when it runs in this process (null when it is on another host), for a sink that can
// take a shortcut with a source of its own module.
//
// receive(in, context) reads `in` (blockedRead; 0 bytes is end of stream) to end of stream.
// A read that fails means the channel broke: return a failure at once. End of stream is not
// proof of success (a failed source ends the stream too): keep the output aside until
// complete(), which makes it final (sync, verify, rename) only when both sides succeeded.
// close() discards whatever complete() did not make final; it runs exactly once for every
// sink that was made. Never close `in`.
class XRW_KIT_API XRWHaulSink {
public:
    virtual ~XRWHaulSink();

    // Success by default.
    virtual XRWStatus open(const XRWParameters& parameters, XRWStreamContext& context);
    virtual XRWStatus receive(XRWChannelEndPrototype& in, XRWStreamContext& context) = 0;
    // Success by default.
    virtual XRWStatus complete(XRWStreamContext& context);
    // Adds this sink's results (see XRWHaulResults); nothing by default.
    virtual void results(XRWHaulResults& results) const;
    // Nothing by default.
    virtual void close();
};

} // namespace XRW
