// SPDX-License-Identifier: Apache-2.0
// What the source endpoint of a streaming haul provides: the bytes, written into the haul's
// channel.
#pragma once

#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/stream/XRWStreamContext.h"

#include <cstdint>

namespace XRW {

// XRWStreamHaulControl calls send() once per run, on a thread the library owns, while the
// sink's receive() runs on the thread that runs the haul; no other operation of the endpoint
// runs meanwhile.
//
// send() writes the whole stream through `out` and returns 0, or non-zero with the reason in
// this thread's error text (setErrorMessage). After it returns 0 the control flushes `out`
// and ends the stream, so the sink sees end of stream; the source never closes the end.
// A write into `out` that fails means the channel broke (the sink failed, or the run was
// cancelled): return non-zero at once; the control then names the real cause. An
// exception leaves send() and is rethrown on the thread that runs the haul.
//
// Threads: one thread cannot feed both ends of a local channel past its buffer (about
// 1 MiB), which is why the source runs on a thread of its own.
//
// open() runs once per run before the transfer, on the thread that runs the haul, with the
// run's cancellation and deadline already armed: a source opens what can block there (a
// FIFO, a lock) and waits on context.cancellation()->wakeDescriptor() beside it. It returns
// 0, or a code (an errno value, say) with the reason in the error text; the code reaches the
// caller of start() unchanged. A host that serves the endpoint without a haul calls it too,
// after init(); send() may assume it succeeded. Returns 0 by default.
class XRW_KIT_API XRWStreamSource {
public:
    virtual ~XRWStreamSource();

    virtual int open(XRWStreamContext& context);
    virtual int send(XRWBufferedChannelEnd& out, XRWStreamContext& context) = 0;
    // The size of the stream when known beforehand (0: unknown), read on the thread that
    // runs the haul before send() starts; given to the sink's context.
    virtual std::uint64_t expectedSize() const;
};

} // namespace XRW
