#include "xrw/channel/XRWBufferedChannelEnd.h"

namespace XRW {

namespace {

// The end accepted or delivered nothing (or claimed more than it was offered) while bytes
// remain: the transfer cannot progress.
const int noProgress = -1;

} // namespace

const std::uint32_t XRWBufferedChannelEnd::m_bufferLimit;

XRWBufferedChannelEnd::XRWBufferedChannelEnd(intrusive_ptr<XRWChannelEndPrototype> channelEnd)
    : m_channelEnd(channelEnd) {}

XRWBufferedChannelEnd::XRWBufferedChannelEnd(const XRWBufferedChannelEnd& other)
    : m_channelEnd(other.m_channelEnd), m_buffer(other.m_buffer) {}

XRWBufferedChannelEnd& XRWBufferedChannelEnd::operator=(const XRWBufferedChannelEnd& other) {
    m_channelEnd = other.m_channelEnd;
    m_buffer = other.m_buffer;
    return *this;
}

XRWBufferedChannelEnd::~XRWBufferedChannelEnd() = default;

int XRWBufferedChannelEnd::write(const void* data, unsigned long size) {
    // The buffer never holds more than the limit, so the subtraction cannot wrap.
    if (size > m_bufferLimit - m_buffer.size()) {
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
    if (m_buffer.capacity() == 0) {
        m_buffer.reserve(m_bufferLimit);
    }
    const char* bytes = static_cast<const char*>(data);
    m_buffer.insert(m_buffer.end(), bytes, bytes + size);
    return 0;
}

int XRWBufferedChannelEnd::flush() {
    int result = writeChunk(m_buffer.data(), m_buffer.size());
    std::vector<char>().swap(m_buffer);
    return result;
}

int XRWBufferedChannelEnd::read(void* data, unsigned long size) { return readChunk(data, size); }

int XRWBufferedChannelEnd::writeChunk(const void* data, unsigned long size) {
    const char* next = static_cast<const char*>(data);
    while (size != 0) {
        if (!m_channelEnd) {
            return noProgress;
        }
        unsigned long transferred = 0;
        int result = m_channelEnd->blockedWrite(const_cast<char*>(next), size, &transferred);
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

int XRWBufferedChannelEnd::readChunk(void* data, unsigned long size) {
    char* next = static_cast<char*>(data);
    while (size != 0) {
        if (!m_channelEnd) {
            return noProgress;
        }
        unsigned long transferred = 0;
        int result = m_channelEnd->blockedRead(next, size, &transferred);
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

} // namespace XRW
