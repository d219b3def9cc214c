// SPDX-License-Identifier: Apache-2.0
// The pipe transport's message framing, written once over any blocking byte stream.
#pragma once

#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWMessage.h"

#include <cstddef>
#include <string>

namespace XRW {
namespace pipeio {

// Not installed; exported for the agent's TLS pipe. The pipes of the transport (the
// socket-pair pipe, the TLS pipe) hand their byte transfer to readFramed / writeFramed through this
// interface, so that every pipe frames messages the same way: a 4-byte big-endian length, then the
// payload, a length beyond XRWMessage::m_maxSize refused before anything is allocated.
// Called on the transferring thread only.
class ByteStream {
public:
    // One blocking transfer of up to `size` bytes (`size` > 0): the count, 0 from a read at
    // end of stream, or a negative value on failure (lastErrorText() then says why).
    virtual long receiveSome(char* data, std::size_t size) = 0;
    virtual long sendSome(const char* data, std::size_t size) = 0;
    virtual std::string lastErrorText() = 0;

protected:
    ~ByteStream() = default;
};

// What a framed read or write checks before it touches the stream: the pipe is set to
// message framing (`framed`) and, for a write, a message is given. 0, or -1 with the
// reason in the agent's error text.
XRW_RUNTIME_API int checkFramedRead(bool framed);
XRW_RUNTIME_API int checkFramedWrite(bool framed, const XRWMessage* message);

// Receives one message into a new XRWMessage that the caller owns. Returns 0; -1 with the
// reason in the agent's error text when the peer has closed, a frame is truncated, the
// length exceeds the limit or the transfer fails; `message` is then left untouched.
XRW_RUNTIME_API int readFramed(ByteStream& stream, XRWMessage*& message);

// Sends one message. Returns 0; -1 with the reason in the agent's error text when the
// payload exceeds the limit (nothing is sent) or the transfer fails.
XRW_RUNTIME_API int writeFramed(ByteStream& stream, const XRWMessage& message);

} // namespace pipeio
} // namespace XRW
