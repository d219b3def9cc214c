// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/transport/XRWChannelEndSsl.h"

#include "xrw/runtime/XRWHandle.h"
#include "xrw/runtime/XRWLogger.h"

#include <climits>
#include <cstdint>

namespace XRW {

namespace {

// Adapts a TLS pipe to the channel-end interface by forwarding to the pipe and translating its
// results: a negative count from a read or write becomes -1, any other count goes to the caller
// with a return of 0. Sizes above INT_MAX are cut to it because they are passed on as int, so a
// caller with more to move must call again.
int clampedSize(unsigned long size) {
    return size > static_cast<unsigned long>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

} // namespace

XRWChannelEndSsl::XRWChannelEndSsl() {
    setMessageType(true);
}

XRWChannelEndSsl::~XRWChannelEndSsl() {
    XRWChannelEndSsl::closeHandle();
}

int XRWChannelEndSsl::blockedRead(void* data, unsigned long size, unsigned long* transferred) {
    int got = read(static_cast<char*>(data), clampedSize(size));
    if (got < 0) {
        return -1;
    }
    *transferred = static_cast<unsigned long>(got);
    return 0;
}

int XRWChannelEndSsl::blockedWrite(void* data, unsigned long size, unsigned long* transferred) {
    int put = write(static_cast<const char*>(data), clampedSize(size));
    if (put < 0) {
        return -1;
    }
    *transferred = static_cast<unsigned long>(put);
    return 0;
}

int XRWChannelEndSsl::closeHandle() {
    // The log line comes first because closing drops the socket whose handle it prints.
    Log.put(4, "[XRWChannelEndSsl::closeHandle] Closed handle %u",
            static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(getReadHandle())));
    close(0);
    return 0;
}

int XRWChannelEndSsl::recvMessage(XRWMessage*& message) {
    return readMessage(message);
}

int XRWChannelEndSsl::sendMessage(XRWMessage* message) {
    return writeMessage(message);
}

void* XRWChannelEndSsl::getReadHandle() {
    auto socket = getHandle();
    return socket ? socket->getHandle() : XRWHandle::invalidHandle();
}

void* XRWChannelEndSsl::getWriteHandle() {
    return getReadHandle();
}

} // namespace XRW
