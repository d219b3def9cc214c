// SPDX-License-Identifier: Apache-2.0
#include "modules/disk/XRWDiskStreamFormat.h"

#include "xrw/stream/XRWStreamRead.h"

#include <cstring>

namespace XRW {

namespace {

const unsigned char start[XRWDiskStreamFormat::m_startSize] = {'X', 'R', 'W', 'D', 1};

// Shifting takes the lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 and
// six zero bytes.
void putNumber(unsigned char* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
    }
}

std::uint64_t getNumber(const unsigned char* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        // The cast comes before the shift because a byte would otherwise promote to int, too
        // narrow for shifts up to 56.
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

} // namespace

int XRWDiskStreamFormat::writeStart(XRWBufferedChannelEnd& out) {
    return out.write(start, sizeof start);
}

int XRWDiskStreamFormat::writeRecord(XRWBufferedChannelEnd& out, Kind kind, std::uint64_t offset,
                                     std::uint64_t length) {
    // The kind is byte 0, the offset bytes 1 to 8 and the length bytes 9 to 16; readRecord uses
    // the same positions.
    unsigned char header[m_recordSize];
    header[0] = kind;
    putNumber(header + 1, offset);
    putNumber(header + 9, length);
    return out.write(header, sizeof header);
}

int XRWDiskStreamFormat::readExact(XRWChannelEndPrototype& in, void* data, std::size_t size) {
    return XRWStreamRead::exactly(in, data, size);
}

int XRWDiskStreamFormat::readStart(XRWChannelEndPrototype& in) {
    unsigned char bytes[m_startSize];
    int code = readExact(in, bytes, sizeof bytes);
    if (code != 0) {
        return code;
    }
    // 2 stays distinct from the 1 and -1 that readExact passes through.
    return std::memcmp(bytes, start, sizeof start) == 0 ? 0 : 2;
}

int XRWDiskStreamFormat::readRecord(XRWChannelEndPrototype& in, Record& record) {
    unsigned char header[m_recordSize];
    int code = readExact(in, header, sizeof header);
    if (code != 0) {
        return code;
    }
    // No value is refused here; an unknown byte is kept as it is and checkNext rejects it.
    record.kind = static_cast<Kind>(header[0]);
    record.offset = getNumber(header + 1);
    record.length = getNumber(header + 9);
    return 0;
}

const char* XRWDiskStreamFormat::checkNext(const Record& record, std::uint64_t position,
                                           std::uint64_t size) {
    switch (record.kind) {
    case Data:
    case Zero:
        if (record.offset != position) {
            return "a record does not start where the one before ended";
        }
        if (record.length == 0) {
            return "a record is empty";
        }
        // Subtracting avoids the wrap that offset + length could have, but needs position <= size.
        // With size 100 and position 60, a length of 40 passes and 41 is refused.
        if (record.length > size - position) {
            return "a record reaches past the end of the disk";
        }
        // Zero records have no such limit, as no payload follows them.
        if (record.kind == Data && record.length > m_dataLimit) {
            return "a data record is longer than allowed";
        }
        return "";
    case Digest:
        return record.length == m_digestSize ? "" : "the digest record has the wrong length";
    case End:
        if (record.offset != size) {
            return "the end record gives another size than the start";
        }
        // An empty disk may end at once, with position and size both 0.
        return position == size ? "" : "the stream ended before the end of the disk";
    case Info:
        return "a second size record";
    }
    // Kind bytes that match no enumerator leave the switch and arrive here.
    return "a record of an unknown kind";
}

} // namespace XRW
