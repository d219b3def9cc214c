// SPDX-License-Identifier: Apache-2.0
// The pipe transport's primitives over connected AF_UNIX stream sockets.
#include "xrw/runtime/XRWBufferedPipePrototype.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWIOPipePrototype.h"
#include "xrw/runtime/XRWPipePrototype.h"
#include "xrw/runtime/XRWRetryOnInterrupt.h"
#include "xrw/runtime/internal/XRWPipeIO.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <utility>

namespace XRW {

namespace {

// The send buffer asked for a pipe that carries bulk data; Linux doubles it for its
// bookkeeping, so about 1 MiB of data can be in flight: four blocks of a buffered channel end
// instead of one.
const int bulkSendBuffer = 512 * 1024;

} // namespace

namespace pipeio {

long receiveSome(const XRWHandle& handle, char* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    return static_cast<long>(
        retryOnInterrupt([&] { return ::recv(handle.descriptor(), data, size, 0); }));
}

long sendSome(const XRWHandle& handle, const char* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    return static_cast<long>(
        retryOnInterrupt([&] { return ::send(handle.descriptor(), data, size, MSG_NOSIGNAL); }));
}

void widenSendBuffer(const XRWHandle& handle) {
    int current = 0;
    socklen_t length = sizeof current;
    if (::getsockopt(handle.descriptor(), SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 &&
        current < 2 * bulkSendBuffer) {
        ::setsockopt(handle.descriptor(), SOL_SOCKET, SO_SNDBUF, &bulkSendBuffer,
                     sizeof bulkSendBuffer);
    }
}

std::string lastErrorText() {
    return std::strerror(errno);
}

} // namespace pipeio

int XRWIOPipePrototype::createPipes(std::shared_ptr<XRWHandle>& h1, std::shared_ptr<XRWHandle>& h2,
                                    bool duplex, bool inheritable) {
    int descriptors[2] = {-1, -1};
    int type = SOCK_STREAM | (inheritable ? 0 : SOCK_CLOEXEC);
    if (::socketpair(AF_UNIX, type, 0, descriptors) != 0) {
        setErrorMessage("Can't create a pipe pair: %s", std::strerror(errno));
        return -1;
    }
    // Owned from here on, so that every later failure (making a holder may throw bad_alloc)
    // closes both.
    XRWHandle firstOwner(descriptors[0]);
    XRWHandle secondOwner(descriptors[1]);
    auto first = std::make_shared<XRWHandle>(std::move(firstOwner));
    auto second = std::make_shared<XRWHandle>(std::move(secondOwner));
    if (!duplex) {
        // One way: the first handle only writes, the second only reads.
        ::shutdown(first->descriptor(), SHUT_RD);
        ::shutdown(second->descriptor(), SHUT_WR);
    }
    h1 = std::move(first);
    h2 = std::move(second);
    return 0;
}

} // namespace XRW
