// SPDX-License-Identifier: Apache-2.0
// A channel end over a TLS pipe: the data channel of a haul between hosts.
#pragma once

#include "xrw/agent/transport/XRWSslPipe.h"
#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWMessage.h"
#include "xrw/runtime/XRWRefCounter.h"

namespace XRW {

// Every channel-end operation is a thin call into the TLS pipe base, as the in-process end
// is one into the socket-pair pipe; pipe and channel end share one virtual reference count.
// A new end is unconnected (its transfers fail with -1); connect() or accept() of the pipe
// base makes it a connection. Message framing is on from construction.
//
// Results, as on the in-process end:
//  - blockedRead / blockedWrite move at most INT_MAX bytes per call; 0 with the count in
//    *transferred (a count of 0 from blockedRead is the end of the stream: the peer closed
//    its end); -1 on failure with *transferred untouched, the reason in the agent's error
//    text. Never raises SIGPIPE.
//  - recvMessage / sendMessage pass the pipe's own result through.
//  - closeHandle logs "Closed handle" (level 4) with the socket's value, ends the TLS
//    session and drops the socket; returns 0. The destructor calls it.
//  - getReadHandle / getWriteHandle give the TCP socket's descriptor (for polling and logs;
//    bytes must not be moved through it), or XRWHandle::invalidHandle().
//
// Threads: one thread may read while another writes; shutdown() (of the pipe base) from any
// thread makes blocked transfers return -1, which is how a haul is cancelled.
class XRW_API XRWChannelEndSsl : public XRWSslPipe, public XRWChannelEndPrototype {
public:
    XRWChannelEndSsl();

    int blockedRead(void* data, unsigned long size, unsigned long* transferred) override;
    int blockedWrite(void* data, unsigned long size, unsigned long* transferred) override;
    int closeHandle() override;
    int recvMessage(XRWMessage*& message) override;
    int sendMessage(XRWMessage* message) override;
    void* getReadHandle() override;
    void* getWriteHandle() override;

protected:
    ~XRWChannelEndSsl() override;
};

} // namespace XRW
