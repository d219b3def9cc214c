// SPDX-License-Identifier: Apache-2.0
// An in-process channel end: a pipe of the pipe transport that is also a channel end.
#pragma once

#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWIOPipePrototype.h"
#include "xrw/runtime/XRWMessage.h"
#include "xrw/runtime/XRWRefCounter.h"

namespace XRW {

// Every channel-end operation is a thin call into the pipe base. The pipe and the channel
// end share one virtual reference count, so references held through either interface keep
// the same object alive; it is made with new and dies with its last reference.
//
// A new end is unattached: it has no handle, its transfers fail with -1, and getReadHandle
// and getWriteHandle give XRWHandle::invalidHandle() (4294967295 when logged with %u).
// createChannel attaches one handle of a fresh socket pair to each of two ends; an end never
// returns to unattached.
//
// Results:
//  - blockedRead / blockedWrite move at most INT_MAX bytes per call, whatever `size` is
//    (a larger size gives a normal short transfer); 0 with the count in *transferred, also
//    when the count is 0 (end of stream); -1 on failure with *transferred untouched. A
//    write to an end whose peer has closed fails with -1 and never raises SIGPIPE.
//  - recvMessage / sendMessage pass the pipe's own result through.
//  - closeHandle logs "Closed handle" with the read handle's value, drops the end's handles
//    and returns 0; the destructor calls it, so every end logs that line once more when its
//    last reference goes (with the invalid value if it was closed or never attached).
//
// Threads: no lock is taken. One thread may read while another writes; closeHandle and
// createChannel run while no transfer on the end is in progress.
class XRW_API XRWChannelEndLocalPrototype : public XRWIOPipePrototype,
                                            public XRWChannelEndPrototype {
public:
    XRWChannelEndLocalPrototype();

    // Makes a connected socket pair and attaches its first handle to `end1` (as read and
    // write handle) and its second to `end2`. Returns 0, or 422 after one level-1 log line
    // with the agent's error text when no pair can be made; both ends are then untouched.
    // An empty `end1` or `end2` is the same failure (422, one level-1 line, the reason in
    // the error text), detected before any descriptor is made, so nothing leaks.
    static int createChannel(boost::intrusive_ptr<XRWChannelEndLocalPrototype> end1,
                             boost::intrusive_ptr<XRWChannelEndLocalPrototype> end2);

    int blockedRead(void* data, unsigned long size, unsigned long* transferred) override;
    int blockedWrite(void* data, unsigned long size, unsigned long* transferred) override;
    int closeHandle() override;
    int recvMessage(XRWMessage*& message) override;
    int sendMessage(XRWMessage* message) override;
    void* getReadHandle() override;
    void* getWriteHandle() override;

protected:
    ~XRWChannelEndLocalPrototype() override;
};

} // namespace XRW
