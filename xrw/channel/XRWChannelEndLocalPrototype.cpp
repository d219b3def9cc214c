// SPDX-License-Identifier: Apache-2.0
#include "xrw/channel/XRWChannelEndLocalPrototype.h"

#include "xrw/runtime/XRWCodes.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWHandle.h"
#include "xrw/runtime/XRWLogger.h"

#include <climits>
#include <cstdint>
#include <memory>

namespace XRW {

namespace {

// One pipe call moves at most INT_MAX bytes; a larger request becomes a short transfer.
int clampedSize(unsigned long size) {
    // The comparison is made in unsigned long, before the narrowing cast, so a size such as
    // 3000000000 becomes 2147483647 instead of a negative int.
    return size > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// The native value of a holder, or the invalid value for an empty one.
void* nativeValue(const std::shared_ptr<XRWHandle>& holder) {
    return holder ? holder->getHandle() : XRWHandle::invalidHandle();
}

// Native values are descriptors or the invalid value; log lines show them as %u.
unsigned logged(void* native) {
    // Going through uintptr_t makes the pointer an integer first; the cast to unsigned then keeps
    // only the low bits, which is enough for a log line but not for using the handle.
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(native));
}

} // namespace

XRWChannelEndLocalPrototype::XRWChannelEndLocalPrototype() {
    setMessageType(true);
}

XRWChannelEndLocalPrototype::~XRWChannelEndLocalPrototype() {
    // The pipe base is destroyed only after this body, so its handles can still be logged and
    // closed here.
    XRWChannelEndLocalPrototype::closeHandle();
}

int XRWChannelEndLocalPrototype::createChannel(
    boost::intrusive_ptr<XRWChannelEndLocalPrototype> end1,
    boost::intrusive_ptr<XRWChannelEndLocalPrototype> end2) {
    if (!end1 || !end2) {
        // The text is set first because the log call below reads it back through
        // getErrorMessage().
        setErrorMessage("No channel end to attach the pipes to");
        Log.put(logLevel::platform,
                "[XRWChannelEndLocalPrototype::createChannel] Failed to create channel: %s",
                getErrorMessage());
        return resultCode::channelNotCreated;
    }
    std::shared_ptr<XRWHandle> h1;
    std::shared_ptr<XRWHandle> h2;
    if (XRWIOPipePrototype::createPipes(h1, h2, true, false) != 0) {
        Log.put(logLevel::platform,
                "[XRWChannelEndLocalPrototype::createChannel] Failed to create channel: %s",
                getErrorMessage());
        return resultCode::channelNotCreated;
    }
    // One holder serves as both read and write handle, since each socket of the pair carries both
    // directions. Attaching waits until createPipes has succeeded, so a failure leaves both ends
    // as they were.
    end1->attach(h1, h1);
    end2->attach(h2, h2);
    Log.put(logLevel::trace,
            "[XRWChannelEndLocalPrototype::createChannel] Created pipes, h1=%u, h2=%u",
            logged(h1->getHandle()), logged(h2->getHandle()));
    return 0;
}

int XRWChannelEndLocalPrototype::blockedRead(void* data, unsigned long size,
                                             unsigned long* transferred) {
    int got = read(static_cast<char*>(data), clampedSize(size));
    // Only a negative result is a failure. A count of 0 passes through as success, and a caller
    // that loops, such as transferAll, must stop on it itself.
    if (got < 0) {
        return -1;
    }
    *transferred = static_cast<unsigned long>(got);
    return 0;
}

int XRWChannelEndLocalPrototype::blockedWrite(void* data, unsigned long size,
                                              unsigned long* transferred) {
    // A caller with more than INT_MAX bytes must call again for the rest: of 3000000000 bytes, at
    // least 852516353 remain after the first call.
    int put = write(static_cast<const char*>(data), clampedSize(size));
    if (put < 0) {
        return -1;
    }
    *transferred = static_cast<unsigned long>(put);
    return 0;
}

int XRWChannelEndLocalPrototype::closeHandle() {
    // Logged before close(0), while the end still has the handle whose value is printed.
    Log.put(logLevel::trace, "[XRWChannelEndLocalPrototype::createChannel] Closed handle %u",
            logged(XRWChannelEndLocalPrototype::getReadHandle()));
    close(0);
    return 0;
}

int XRWChannelEndLocalPrototype::recvMessage(XRWMessage*& message) {
    return readMessage(message);
}

int XRWChannelEndLocalPrototype::sendMessage(XRWMessage* message) {
    return writeMessage(message);
}

void* XRWChannelEndLocalPrototype::getReadHandle() {
    // The qualified name picks the pipe's accessor, which gives the shared holder, over this
    // class's own void* override. The raw value returned carries no ownership.
    return nativeValue(XRWIOPipePrototype::getReadHandle());
}

void* XRWChannelEndLocalPrototype::getWriteHandle() {
    return nativeValue(XRWIOPipePrototype::getWriteHandle());
}

} // namespace XRW
