// The pipe transport over connected AF_UNIX stream sockets.
#include "xrw/runtime/XRWBufferedPipePrototype.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWIOPipePrototype.h"
#include "xrw/runtime/XRWPipePrototype.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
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

// Reads exactly `size` bytes. 0 when done, 1 when the peer closed before the first byte,
// 2 when it closed part-way, -1 on a transfer error (errno set).
int receiveAll(int descriptor, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t got = receiveSome(descriptor, data + done, size - done);
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            return done == 0 ? 1 : 2;
        }
        done += static_cast<std::size_t>(got);
    }
    return 0;
}

int sendAll(int descriptor, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t put = sendSome(descriptor, data + done, size - done);
        if (put <= 0) {
            return -1;
        }
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

} // namespace

XRWPipePrototype::~XRWPipePrototype() = default;

XRWBufferedPipePrototype::~XRWBufferedPipePrototype() = default;

XRWIOPipePrototype::~XRWIOPipePrototype() = default;

int XRWIOPipePrototype::attach(std::shared_ptr<XRWHandle> read, std::shared_ptr<XRWHandle> write) {
    m_read = std::move(read);
    m_write = std::move(write);
    m_bulkSendBuffer = false;
    return 0;
}

int XRWIOPipePrototype::createPipes(std::shared_ptr<XRWHandle>& h1, std::shared_ptr<XRWHandle>& h2, bool duplex,
                                    bool inheritable) {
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
    if (!m_read || m_read->descriptor() < 0 || size < 0 || (data == nullptr && size > 0)) {
        return -1;
    }
    ssize_t got = receiveSome(m_read->descriptor(), data, static_cast<std::size_t>(size));
    return got < 0 ? -1 : static_cast<int>(got);
}

int XRWIOPipePrototype::write(const char* data, int size) {
    if (!m_write || m_write->descriptor() < 0 || size < 0 || (data == nullptr && size > 0)) {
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

int XRWIOPipePrototype::readMessage(XRWMessage*& message) {
    if (!getMessageType()) {
        setErrorMessage("Pipe is not set to message framing");
        return -1;
    }
    if (!m_read || m_read->descriptor() < 0) {
        setErrorMessage("Pipe has no read handle");
        return -1;
    }
    unsigned char header[4];
    int status = receiveAll(m_read->descriptor(), reinterpret_cast<char*>(header), sizeof header);
    if (status != 0) {
        setErrorMessage(status == 1   ? "Peer closed the pipe"
                        : status == 2 ? "Truncated message header"
                                      : "Can't read message header: %s",
                        std::strerror(errno));
        return -1;
    }
    std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                           (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    if (length > XRWMessage::m_maxSize) {
        setErrorMessage("Message of %u bytes exceeds the limit of %u bytes", static_cast<unsigned>(length),
                        static_cast<unsigned>(XRWMessage::m_maxSize));
        return -1;
    }
    // Storage grows with the bytes that have arrived (doubling from 64 KiB), not with the
    // length the peer announced, so a header alone cannot make the reader hold 16 MiB.
    std::string payload;
    while (payload.size() < length) {
        std::size_t have = payload.size();
        std::size_t next = std::min<std::size_t>(length, std::max<std::size_t>(have * 2, 64 * 1024));
        payload.resize(next);
        status = receiveAll(m_read->descriptor(), &payload[have], next - have);
        if (status != 0) {
            setErrorMessage(status < 0 ? "Can't read message body: %s" : "Truncated message body",
                            std::strerror(errno));
            return -1;
        }
    }
    message = new XRWMessage(std::move(payload));
    return 0;
}

int XRWIOPipePrototype::writeMessage(XRWMessage* message) {
    if (!getMessageType()) {
        setErrorMessage("Pipe is not set to message framing");
        return -1;
    }
    if (message == nullptr) {
        setErrorMessage("No message to send");
        return -1;
    }
    if (!m_write || m_write->descriptor() < 0) {
        setErrorMessage("Pipe has no write handle");
        return -1;
    }
    const std::string& payload = message->getPayload();
    if (payload.size() > XRWMessage::m_maxSize) {
        setErrorMessage("Message of %zu bytes exceeds the limit of %u bytes", payload.size(),
                        static_cast<unsigned>(XRWMessage::m_maxSize));
        return -1;
    }
    std::uint32_t length = static_cast<std::uint32_t>(payload.size());
    unsigned char header[4] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                               static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    if (sendAll(m_write->descriptor(), reinterpret_cast<const char*>(header), sizeof header) != 0 ||
        sendAll(m_write->descriptor(), payload.data(), payload.size()) != 0) {
        setErrorMessage("Can't send message: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

int XRWIOPipePrototype::close(int) {
    m_read.reset();
    m_write.reset();
    return 0;
}

} // namespace XRW
