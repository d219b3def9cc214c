// SPDX-License-Identifier: Apache-2.0
// The platform-independent part of the pipe transport: handles, closing, byte transfers and
// the message framing (a 4-byte big-endian length, then the payload, written once for every
// pipe of the transport over XRWPipeFraming.h's byte stream), over the per-platform
// primitives of XRWPipeIO.h.
#include "xrw/runtime/XRWIOPipePrototype.h"
#include "xrw/runtime/XRWBufferedPipePrototype.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWPipeFraming.h"
#include "xrw/runtime/XRWPipePrototype.h"
#include "xrw/runtime/internal/XRWPipeIO.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace XRW {

namespace {

// A write of at least this many bytes marks a pipe as carrying bulk data.
const int bulkWriteSize = 64 * 1024;

bool usable(const std::shared_ptr<XRWHandle>& handle) {
    return handle && handle->valid();
}

// How an exact-size read ended.
enum class Received {
    All,           // every byte arrived
    ClosedAtStart, // the peer closed before the first byte
    ClosedPartWay, // the peer closed after some bytes
    Failed,        // a transfer error (the stream's lastErrorText() says why)
};

// Reads exactly `size` bytes.
Received receiveAll(pipeio::ByteStream& stream, char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        long got = stream.receiveSome(data + done, size - done);
        if (got < 0) {
            return Received::Failed;
        }
        if (got == 0) {
            return done == 0 ? Received::ClosedAtStart : Received::ClosedPartWay;
        }
        done += static_cast<std::size_t>(got);
    }
    return Received::All;
}

// Writes all `size` bytes: 0, or -1 on failure.
int sendAll(pipeio::ByteStream& stream, const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        long put = stream.sendSome(data + done, size - done);
        if (put <= 0) {
            return -1;
        }
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

// The socket-pair pipe's handle as a byte stream.
class HandleStream final : public pipeio::ByteStream {
public:
    explicit HandleStream(const XRWHandle& handle)
        : m_handle(handle) {}
    long receiveSome(char* data, std::size_t size) override {
        return pipeio::receiveSome(m_handle, data, size);
    }
    long sendSome(const char* data, std::size_t size) override {
        return pipeio::sendSome(m_handle, data, size);
    }
    std::string lastErrorText() override { return pipeio::lastErrorText(); }

private:
    const XRWHandle& m_handle;
};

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

int XRWIOPipePrototype::close(int) {
    m_read.reset();
    m_write.reset();
    return 0;
}

int XRWIOPipePrototype::read(char* data, int size) {
    if (!usable(m_read) || size < 0 || (data == nullptr && size > 0)) {
        return -1;
    }
    long got = pipeio::receiveSome(*m_read, data, static_cast<std::size_t>(size));
    return got < 0 ? -1 : static_cast<int>(got);
}

int XRWIOPipePrototype::write(const char* data, int size) {
    if (!usable(m_write) || size < 0 || (data == nullptr && size > 0)) {
        return -1;
    }
    if (!m_bulkSendBuffer && size >= bulkWriteSize) {
        // Once per attached handle, at the first bulk write rather than in createPipes, so
        // that making a pair costs no extra system call.
        m_bulkSendBuffer = true;
        pipeio::widenSendBuffer(*m_write);
    }
    long put = pipeio::sendSome(*m_write, data, static_cast<std::size_t>(size));
    return put < 0 ? -1 : static_cast<int>(put);
}

int pipeio::readFramed(ByteStream& stream, XRWMessage*& message) {
    unsigned char header[4];
    Received status = receiveAll(stream, reinterpret_cast<char*>(header), sizeof header);
    if (status != Received::All) {
        if (status == Received::Failed) {
            setErrorMessage("Can't read message header: %s", stream.lastErrorText().c_str());
        } else {
            setErrorMessage(status == Received::ClosedAtStart ? "Peer closed the pipe"
                                                              : "Truncated message header");
        }
        return -1;
    }
    std::uint32_t length = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                           (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    if (length > XRWMessage::m_maxSize) {
        setErrorMessage("Message of %u bytes exceeds the limit of %u bytes",
                        static_cast<unsigned>(length),
                        static_cast<unsigned>(XRWMessage::m_maxSize));
        return -1;
    }
    // Storage grows with the bytes that have arrived (doubling from 64 KiB), not with the
    // length the peer announced, so a header alone cannot make the reader hold 16 MiB.
    std::string payload;
    while (payload.size() < length) {
        std::size_t have = payload.size();
        std::size_t next =
            std::min<std::size_t>(length, std::max<std::size_t>(have * 2, 64 * 1024));
        payload.resize(next);
        status = receiveAll(stream, &payload[have], next - have);
        if (status != Received::All) {
            if (status == Received::Failed) {
                setErrorMessage("Can't read message body: %s", stream.lastErrorText().c_str());
            } else {
                setErrorMessage("Truncated message body");
            }
            return -1;
        }
    }
    message = new XRWMessage(std::move(payload));
    return 0;
}

int pipeio::checkFramedRead(bool framed) {
    if (!framed) {
        setErrorMessage("Pipe is not set to message framing");
        return -1;
    }
    return 0;
}

int pipeio::checkFramedWrite(bool framed, const XRWMessage* message) {
    if (checkFramedRead(framed) != 0) {
        return -1;
    }
    if (message == nullptr) {
        setErrorMessage("No message to send");
        return -1;
    }
    return 0;
}

int pipeio::writeFramed(ByteStream& stream, const XRWMessage& message) {
    const std::string& payload = message.getPayload();
    if (payload.size() > XRWMessage::m_maxSize) {
        setErrorMessage("Message of %zu bytes exceeds the limit of %u bytes", payload.size(),
                        static_cast<unsigned>(XRWMessage::m_maxSize));
        return -1;
    }
    std::uint32_t length = static_cast<std::uint32_t>(payload.size());
    unsigned char header[4] = {
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    if (sendAll(stream, reinterpret_cast<const char*>(header), sizeof header) != 0 ||
        sendAll(stream, payload.data(), payload.size()) != 0) {
        setErrorMessage("Can't send message: %s", stream.lastErrorText().c_str());
        return -1;
    }
    return 0;
}

int XRWIOPipePrototype::readMessage(XRWMessage*& message) {
    if (pipeio::checkFramedRead(getMessageType()) != 0) {
        return -1;
    }
    if (!usable(m_read)) {
        setErrorMessage("Pipe has no read handle");
        return -1;
    }
    HandleStream stream(*m_read);
    return pipeio::readFramed(stream, message);
}

int XRWIOPipePrototype::writeMessage(XRWMessage* message) {
    if (pipeio::checkFramedWrite(getMessageType(), message) != 0) {
        return -1;
    }
    if (!usable(m_write)) {
        setErrorMessage("Pipe has no write handle");
        return -1;
    }
    HandleStream stream(*m_write);
    return pipeio::writeFramed(stream, *message);
}

} // namespace XRW
