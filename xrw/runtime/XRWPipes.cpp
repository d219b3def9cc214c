// SPDX-License-Identifier: Apache-2.0
// The pipe transport over connected AF_UNIX stream sockets.
#include "xrw/runtime/XRWBufferedPipePrototype.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWIOPipePrototype.h"
#include "xrw/runtime/XRWPipeIO.h"
#include "xrw/runtime/XRWPipePrototype.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace XRW {

namespace {

// A write of at least this many bytes marks a pipe as carrying bulk data.
const int bulkWriteSize = 64 * 1024;
// The send buffer then asked for; Linux doubles it for its bookkeeping, so about 1 MiB of
// data can be in flight: four blocks of a buffered channel end instead of one.
const int bulkSendBuffer = 512 * 1024;

ssize_t receiveSome(int descriptor, char* data, std::size_t size) {
    ssize_t got;
    do {
        got = ::recv(descriptor, data, size, 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t sendSome(int descriptor, const char* data, std::size_t size) {
    ssize_t put;
    do {
        put = ::send(descriptor, data, size, MSG_NOSIGNAL);
    } while (put < 0 && errno == EINTR);
    return put;
}

} // namespace

namespace pipeio {

bool usable(const std::shared_ptr<XRWHandle>& handle) {
    return handle && handle->descriptor() >= 0;
}

long receiveSome(const XRWHandle& handle, char* data, std::size_t size) {
    return size == 0 ? 0 : static_cast<long>(XRW::receiveSome(handle.descriptor(), data, size));
}

long sendSome(const XRWHandle& handle, const char* data, std::size_t size) {
    return size == 0 ? 0 : static_cast<long>(XRW::sendSome(handle.descriptor(), data, size));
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
    // Owned from here on, so that every later failure closes both: a descriptor is closed
    // here until its holder exists (making a holder may throw bad_alloc).
    struct Unowned {
        int* descriptors;
        ~Unowned() {
            for (int i = 0; i < 2; ++i) {
                if (descriptors[i] >= 0) {
                    ::close(descriptors[i]);
                }
            }
        }
    } unowned{descriptors};
    auto first = std::make_shared<XRWHandle>(descriptors[0]);
    descriptors[0] = -1;
    auto second = std::make_shared<XRWHandle>(descriptors[1]);
    descriptors[1] = -1;
    if (!duplex) {
        // One way: the first handle only writes, the second only reads.
        ::shutdown(first->descriptor(), SHUT_RD);
        ::shutdown(second->descriptor(), SHUT_WR);
    }
    h1 = std::move(first);
    h2 = std::move(second);
    return 0;
}

int XRWIOPipePrototype::read(char* data, int size) {
    if (!pipeio::usable(m_read) || size < 0 || (data == nullptr && size > 0)) {
        return -1;
    }
    ssize_t got = receiveSome(m_read->descriptor(), data, static_cast<std::size_t>(size));
    return got < 0 ? -1 : static_cast<int>(got);
}

int XRWIOPipePrototype::write(const char* data, int size) {
    if (!pipeio::usable(m_write) || size < 0 || (data == nullptr && size > 0)) {
        return -1;
    }
    if (!m_bulkSendBuffer && size >= bulkWriteSize) {
        // Once per attached handle, at the first bulk write rather than in createPipes, so
        // that making a pair costs no extra system call; a larger buffer is never shrunk. A
        // failure (a descriptor that is not a socket, a system limit) leaves the buffer as it
        // is, which works, only slower.
        m_bulkSendBuffer = true;
        int current = 0;
        socklen_t length = sizeof current;
        if (::getsockopt(m_write->descriptor(), SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 &&
            current < 2 * bulkSendBuffer) {
            ::setsockopt(m_write->descriptor(), SOL_SOCKET, SO_SNDBUF, &bulkSendBuffer,
                         sizeof bulkSendBuffer);
        }
    }
    ssize_t put = sendSome(m_write->descriptor(), data, static_cast<std::size_t>(size));
    return put < 0 ? -1 : static_cast<int>(put);
}

} // namespace XRW
