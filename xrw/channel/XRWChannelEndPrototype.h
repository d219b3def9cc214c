// SPDX-License-Identifier: Apache-2.0
// One end of a data channel: blocking byte transfer, messages, native handles, closing.
#pragma once

#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWMessage.h"
#include "xrw/runtime/XRWRefCounter.h"

namespace XRW {

// Reference counted, made with new and held through intrusive_ptr. Every int result is 0
// for success and anything else for failure.
//  - blockedRead / blockedWrite block until the end delivers or accepts bytes, or fails. On
//    success they store the count moved (0 up to `size`; fewer is a normal success) in
//    *transferred; on failure they leave it unwritten. blockedWrite does not change `data`.
//  - recvMessage / sendMessage move one whole message; on success `message` refers to a
//    new message that the caller owns.
//  - getReadHandle / getWriteHandle give the native handle value; the end keeps ownership.
// Whether two threads may use one end at once is the implementation's rule.
class XRW_API XRWChannelEndPrototype : public virtual XRWRefCounter {
public:
    XRWChannelEndPrototype();

    virtual int blockedRead(void* data, unsigned long size, unsigned long* transferred) = 0;
    virtual int blockedWrite(void* data, unsigned long size, unsigned long* transferred) = 0;
    virtual int closeHandle() = 0;
    virtual int recvMessage(XRWMessage*& message) = 0;
    virtual int sendMessage(XRWMessage* message) = 0;
    virtual void* getReadHandle() = 0;
    virtual void* getWriteHandle() = 0;

protected:
    ~XRWChannelEndPrototype() override;
};

} // namespace XRW
