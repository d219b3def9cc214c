// SPDX-License-Identifier: Apache-2.0
// The operating-system descriptor behind one end of a streaming haul's channel, for sides
// that move file data through it in the kernel (sendfile, splice) instead of a buffer.
#pragma once

#include "xrw/runtime/XRWExport.h"

namespace XRW {

// XRWStreamHaulControl gives each side of a run the end it transfers through
// (XRWStreamContext::descriptorEnd()). Rules of use:
//  - descriptor() is a connected socket or pipe of this host whose bytes are the stream's
//    bytes unchanged (a plain local channel end), or -1 for any other end (an encrypted
//    pipe, an end of a test): a side then moves its bytes through the channel end only.
//  - A side that uses the descriptor keeps the stream's order itself: the source flushes
//    its XRWBufferedChannelEnd before it writes through the descriptor; the sink reads
//    through it only at a record boundary of its own stream (the channel end's reads are
//    not buffered).
//  - transferFailed() records that a transfer made through the descriptor failed, as a
//    failed blockedRead or blockedWrite of the end would, so the run names the side that
//    only saw the channel break as it does for the end's own transfers.
//  - The descriptor stays open until the run has joined its data thread; cancelling the
//    run shuts it down, so a transfer blocked on it returns at once (with end of stream
//    when reading, EPIPE when writing).
// Both members may be called from the side's own thread at any time during the run.
class XRW_KIT_API XRWStreamDescriptorEnd {
public:
    virtual int descriptor() = 0;
    virtual void transferFailed() = 0;

protected:
    virtual ~XRWStreamDescriptorEnd();
};

} // namespace XRW
