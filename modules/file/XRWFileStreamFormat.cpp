// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWFileStreamFormat.h"

#include "xrw/stream/XRWStreamRead.h"

#include <cstring>

namespace XRW {

namespace {

// Turns the haul stream's start mark, record headers and file attributes into bytes and back.
// Numbers are built byte by byte, lowest first, so the result does not depend on the processor's
// byte order. Each writing method has a reading counterpart that must use the same field order and
// widths, or everything after the first difference is misread. Payload bytes are not moved by the
// record methods, which deal with headers alone.
const unsigned char start[XRWFileStreamFormat::m_startSize] = {'X', 'R', 'W', 'F', 1};

// Appends the low `bytes` bytes of `value`; higher bits are dropped. 0x1234 with a width of 2
// appends 0x34, then 0x12. The width must not exceed 8, as a shift by 64 is undefined.
void putNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// A bounds-checked cursor over an encoded payload. It refers to the caller's string, which must
// outlive it, and m_position never passes the end, so the unsigned subtractions below cannot wrap.
class Reader {
public:
    explicit Reader(const std::string& text)
        : m_text(text) {}
    bool number(std::uint64_t& value, int bytes) {
        if (m_text.size() - m_position < static_cast<std::size_t>(bytes)) {
            return false;
        }
        value = 0;
        for (int i = 0; i < bytes; ++i) {
            // Without the step through unsigned char, a byte such as 0xff could be sign-extended
            // and set all the higher bits.
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(m_text[m_position++]))
                     << (8 * i);
        }
        return true;
    }
    bool text(std::string& value) {
        std::uint64_t length = 0;
        // The length is compared with what remains before anything is allocated, so a false length
        // fails instead of reading past the end.
        if (!number(length, 4) || m_text.size() - m_position < length) {
            return false;
        }
        value.assign(m_text, m_position, static_cast<std::size_t>(length));
        m_position += static_cast<std::size_t>(length);
        return true;
    }
    bool done() const { return m_position == m_text.size(); }

private:
    const std::string& m_text;
    std::size_t m_position = 0;
};

} // namespace

int XRWFileStreamFormat::writeStart(XRWBufferedChannelEnd& out) {
    return out.write(start, sizeof start);
}

// Writes the header alone; a Data length of 300 gives 'D', 0x2c, 0x01 and six zero bytes.
int XRWFileStreamFormat::writeRecord(XRWBufferedChannelEnd& out, Kind kind, std::uint64_t length) {
    unsigned char header[m_recordHeaderSize];
    header[0] = kind;
    for (int i = 0; i < 8; ++i) {
        header[1 + i] = static_cast<unsigned char>((length >> (8 * i)) & 0xff);
    }
    return out.write(header, sizeof header);
}

std::string XRWFileStreamFormat::encodeAttributes(const XRWFileAttributes& attributes) {
    std::string out;
    putNumber(out, attributes.m_known ? 1 : 0, 1);
    putNumber(out, attributes.m_xattrsKnown ? 1 : 0, 1);
    putNumber(out, attributes.m_mode, 4);
    putNumber(out, attributes.m_uid, 4);
    putNumber(out, attributes.m_gid, 4);
    // A time before 1970 is negative; it travels as its two's complement bits and the cast to
    // time_t restores it.
    putNumber(out, static_cast<std::uint64_t>(attributes.m_accessTime.tv_sec), 8);
    putNumber(out, static_cast<std::uint64_t>(attributes.m_accessTime.tv_nsec), 4);
    putNumber(out, static_cast<std::uint64_t>(attributes.m_modifyTime.tv_sec), 8);
    putNumber(out, static_cast<std::uint64_t>(attributes.m_modifyTime.tv_nsec), 4);
    putNumber(out, attributes.m_device, 8);
    putNumber(out, attributes.m_inode, 8);
    // The fixed part ends here after 58 bytes; an attribute "user.a" with the value "xy" adds 4 +
    // 6 + 4 + 2 = 16 more.
    putNumber(out, attributes.m_xattrs.size(), 4);
    for (const auto& attribute : attributes.m_xattrs) {
        putNumber(out, attribute.first.size(), 4);
        out += attribute.first;
        putNumber(out, attribute.second.size(), 4);
        out += attribute.second;
    }
    return out;
}

bool XRWFileStreamFormat::decodeAttributes(const std::string& payload,
                                           XRWFileAttributes& attributes) {
    Reader reader(payload);
    std::uint64_t known = 0, xattrsKnown = 0, mode = 0, uid = 0, gid = 0, atime = 0, ans = 0,
                  mtime = 0, mns = 0, count = 0;
    // Decoding fills a local result, so `attributes` is untouched when the payload is refused.
    XRWFileAttributes result;
    if (!reader.number(known, 1) || !reader.number(xattrsKnown, 1) || !reader.number(mode, 4) ||
        !reader.number(uid, 4) || !reader.number(gid, 4) || !reader.number(atime, 8) ||
        !reader.number(ans, 4) || !reader.number(mtime, 8) || !reader.number(mns, 4) ||
        !reader.number(result.m_device, 8) || !reader.number(result.m_inode, 8) ||
        !reader.number(count, 4) || ans >= 1000000000 || mns >= 1000000000) {
        return false;
    }
    result.m_known = known != 0;
    result.m_xattrsKnown = xattrsKnown != 0;
    result.m_mode = static_cast<mode_t>(mode);
    result.m_uid = static_cast<uid_t>(uid);
    result.m_gid = static_cast<gid_t>(gid);
    result.m_accessTime.tv_sec = static_cast<time_t>(atime);
    result.m_accessTime.tv_nsec = static_cast<long>(ans);
    result.m_modifyTime.tv_sec = static_cast<time_t>(mtime);
    result.m_modifyTime.tv_nsec = static_cast<long>(mns);
    // No space is reserved from `count`: a count larger than the payload holds fails at the first
    // missing name.
    for (std::uint64_t i = 0; i < count; ++i) {
        std::string name;
        std::string value;
        if (!reader.text(name) || !reader.text(value) || name.empty()) {
            return false;
        }
        result.m_xattrs.emplace_back(std::move(name), std::move(value));
    }
    // Bytes left over after the last attribute make the payload invalid.
    if (!reader.done()) {
        return false;
    }
    attributes = std::move(result);
    return true;
}

int XRWFileStreamFormat::readExact(XRWChannelEndPrototype& in, void* data, std::size_t size,
                                   std::size_t* got) {
    return XRWStreamRead::exactly(in, data, size, got);
}

// `bytes` must hold at least m_startSize bytes.
bool XRWFileStreamFormat::isStart(const unsigned char* bytes) {
    return std::memcmp(bytes, start, sizeof start) == 0;
}

// `bytes` must hold a whole header of m_recordHeaderSize bytes. The kind is cast without a check,
// so it may equal none of the enumerators.
void XRWFileStreamFormat::parseRecord(const unsigned char* bytes, Kind& kind,
                                      std::uint64_t& length) {
    kind = static_cast<Kind>(bytes[0]);
    length = 0;
    for (int i = 0; i < 8; ++i) {
        length |= static_cast<std::uint64_t>(bytes[1 + i]) << (8 * i);
    }
}

} // namespace XRW
