// SPDX-License-Identifier: Apache-2.0
// What the sink endpoint of a streaming haul provides: consuming the bytes, then completing
// the result.
#pragma once

#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/stream/XRWStreamContext.h"

namespace XRW {

// XRWStreamHaulControl calls receive() once per run on the thread that runs the haul, while
// the source's send() runs on the library's data thread; complete() follows on the same
// thread only when both sides succeeded and the run was not cancelled.
//
// receive() reads `in` (blockedRead; a count of 0 is end of stream) until end of stream and
// returns 0, or non-zero with the reason in this thread's error text (setErrorMessage). A
// read that fails means the channel broke (the source failed, or the run was cancelled):
// return non-zero at once; the control then names the real cause. When receive() fails the
// control ends the channel, so a source blocked writing fails at once. End of stream is not
// proof of success: a source that failed also ends the stream, so keep the result in place
// until complete().
//
// complete() makes the result final (sync, verify, commit, put in place): 0, or non-zero
// with the reason in the error text. Exceptions from either pass through to the caller of
// start(). Never close `in`.
//
// open() runs once per run, after the source's open() and before the transfer, as
// XRWStreamSource::open does (cancellation and deadline armed, code carried, 0 by default).
class XRW_KIT_API XRWStreamSink {
public:
    virtual ~XRWStreamSink();

    virtual int open(XRWStreamContext& context);
    virtual int receive(XRWChannelEndPrototype& in, XRWStreamContext& context) = 0;
    // Returns 0 by default.
    virtual int complete(XRWStreamContext& context);
};

} // namespace XRW
