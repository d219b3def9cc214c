// SPDX-License-Identifier: Apache-2.0
// Buffered byte-stream writing and exact-size reading over any channel end.
#pragma once

#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"

#include <cstdint>
#include <memory>

namespace XRW {

// Gathers small writes in memory and passes them to the end in blocks of up to
// m_bufferLimit (262144) bytes; a write that does not fit first sends what is pending, and
// one larger than the limit then goes to the end in place, without a copy. read() is not
// buffered and does not flush. Only blockedRead and blockedWrite of the end are used.
//
// Results are 0 or the non-zero code of the end, returned unchanged (-1 for the local
// end). Rules that callers must know:
//  - Whoever writes calls flush() at the end of the stream: the destructor, and the
//    assignment that replaces a buffered end, drop pending bytes unsent.
//  - A failed flush drops the pending bytes; a write whose flush fails is not carried out
//    (its bytes are neither sent nor kept). A failed direct write or read may already have
//    moved some bytes; how many is not reported.
//  - An end that reports success with a count of 0 while bytes remain (the local end at
//    end of stream), or more bytes than were offered, makes the transfer fail with -1
//    instead of looping: a read from an end whose peer has gone fails, it does not hang.
//  - Without an end (an empty handle) every transfer of a non-zero count fails with -1.
//  - Any unsigned long size is handled: the fit test cannot wrap around.
// A flushed buffered end holds no buffer memory; the first write that buffers bytes after a
// flush takes one whole block of m_bufferLimit bytes, so gathering a block costs one
// allocation and no regrowth.
//
// Copies share the end but not the buffer: a copy carries the pending bytes, and flushing
// both sends them twice. One buffered end is used by one thread at a time.
class XRW_API XRWBufferedChannelEnd {
public:
    explicit XRWBufferedChannelEnd(boost::intrusive_ptr<XRWChannelEndPrototype> channelEnd);
    XRWBufferedChannelEnd(const XRWBufferedChannelEnd& other);
    XRWBufferedChannelEnd& operator=(const XRWBufferedChannelEnd& other);
    ~XRWBufferedChannelEnd();

    // Buffers `size` bytes, or sends them as described above.
    int write(const void* data, unsigned long size);
    // Sends every pending byte and releases the buffer's storage, whatever the result.
    int flush();
    // Returns only when exactly `size` bytes are at `data`, or on failure.
    int read(void* data, unsigned long size);

private:
    int writeChunk(const void* data, unsigned long size);
    int readChunk(void* data, unsigned long size);

    boost::intrusive_ptr<XRWChannelEndPrototype> m_channelEnd;
    // Pending bytes: the first m_bufferSize bytes of m_buffer, a block of m_bufferLimit
    // bytes that exists only while bytes are pending.
    std::unique_ptr<char[]> m_buffer;
    unsigned long m_bufferSize;

    static const std::uint32_t m_bufferLimit = 0x40000;
};

} // namespace XRW
