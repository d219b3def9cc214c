// SPDX-License-Identifier: Apache-2.0
#include "xrw/channel/XRWBufferedChannelEnd.h"

#include <cstring>

namespace XRW {

namespace {

// The end accepted or delivered nothing (or claimed more than it was offered) while bytes
// remain: the transfer cannot progress.
const int noProgress = -1;

using Transfer = int (XRWChannelEndPrototype::*)(void*, unsigned long, unsigned long*);

// The loop of writeChunk and readChunk: calls `transfer` on `end` until all `size` bytes at
// `next` have moved. Returns 0, the end's first non-zero code, or noProgress.
int transferAll(const boost::intrusive_ptr<XRWChannelEndPrototype>& end, Transfer transfer,
                char* next, unsigned long size) {
    while (size != 0) {
        if (!end) {
            return noProgress;
        }
        unsigned long transferred = 0;
        int result = ((*end).*transfer)(next, size, &transferred);
        if (result != 0) {
            return result;
        }
        if (transferred == 0 || transferred > size) {
            return noProgress;
        }
        next += transferred;
        size -= transferred;
    }
    return 0;
}

// Large copies use "rep movsb", which some processors run more than ten times slower when
// the destination lies a few bytes past the source modulo 4 KiB (4K aliasing); the C
// library's memcpy copies pieces below the size where it switches to that with vector
// loads and stores instead. The pieces go through a pointer the compiler cannot see into,
// so that it does not put its own "rep movs" in their place.
const std::size_t copyPiece = 2048;

void* copyWithLibrary(void* to, const void* from, std::size_t size) {
    return std::memcpy(to, from, size);
}

void* (*volatile libraryCopy)(void*, const void*, std::size_t) = &copyWithLibrary;

void copyBytes(char* to, const char* from, std::size_t size) {
    if (size > copyPiece &&
        ((reinterpret_cast<std::uintptr_t>(to) - reinterpret_cast<std::uintptr_t>(from)) & 4095) <
            64) {
        void* (*copy)(void*, const void*, std::size_t) = libraryCopy;
        for (; size > copyPiece; size -= copyPiece) {
            copy(to, from, copyPiece);
            to += copyPiece;
            from += copyPiece;
        }
        copy(to, from, size);
        return;
    }
    std::memcpy(to, from, size);
}

} // namespace

const std::uint32_t XRWBufferedChannelEnd::m_bufferLimit;

XRWBufferedChannelEnd::XRWBufferedChannelEnd(
    boost::intrusive_ptr<XRWChannelEndPrototype> channelEnd)
    : m_channelEnd(channelEnd)
    , m_bufferSize(0) {}

XRWBufferedChannelEnd::XRWBufferedChannelEnd(const XRWBufferedChannelEnd& other)
    : m_channelEnd(other.m_channelEnd)
    , m_bufferSize(0) {
    if (other.m_bufferSize != 0) {
        m_buffer.reset(new char[m_bufferLimit]);
        copyBytes(m_buffer.get(), other.m_buffer.get(), other.m_bufferSize);
        m_bufferSize = other.m_bufferSize;
    }
}

XRWBufferedChannelEnd& XRWBufferedChannelEnd::operator=(const XRWBufferedChannelEnd& other) {
    if (this != &other) {
        std::unique_ptr<char[]> copy;
        if (other.m_bufferSize != 0) {
            copy.reset(new char[m_bufferLimit]);
            copyBytes(copy.get(), other.m_buffer.get(), other.m_bufferSize);
        }
        m_channelEnd = other.m_channelEnd;
        m_buffer = std::move(copy);
        m_bufferSize = other.m_bufferSize;
    }
    return *this;
}

XRWBufferedChannelEnd::~XRWBufferedChannelEnd() = default;

int XRWBufferedChannelEnd::write(const void* data, unsigned long size) {
    // The buffer never holds more than the limit, so the subtraction cannot wrap.
    if (size > m_bufferLimit - m_bufferSize) {
        int result = flush();
        if (result != 0) {
            return result;
        }
        if (size > m_bufferLimit) {
            return writeChunk(data, size);
        }
    }
    if (size == 0) {
        return 0;
    }
    if (!m_buffer) {
        m_buffer.reset(new char[m_bufferLimit]);
    }
    copyBytes(m_buffer.get() + m_bufferSize, static_cast<const char*>(data), size);
    m_bufferSize += size;
    return 0;
}

int XRWBufferedChannelEnd::flush() {
    int result = writeChunk(m_buffer.get(), m_bufferSize);
    m_buffer.reset();
    m_bufferSize = 0;
    return result;
}

int XRWBufferedChannelEnd::read(void* data, unsigned long size) {
    return readChunk(data, size);
}

int XRWBufferedChannelEnd::writeChunk(const void* data, unsigned long size) {
    // blockedWrite takes a non-constant pointer but does not change the bytes.
    return transferAll(m_channelEnd, &XRWChannelEndPrototype::blockedWrite,
                       const_cast<char*>(static_cast<const char*>(data)), size);
}

int XRWBufferedChannelEnd::readChunk(void* data, unsigned long size) {
    return transferAll(m_channelEnd, &XRWChannelEndPrototype::blockedRead, static_cast<char*>(data),
                       size);
}

} // namespace XRW
