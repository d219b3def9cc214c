// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTarStreamCheck.h"

#include "modules/tree/XRWTreeEntryName.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace XRW {

namespace {

// The largest record whose names are checked; larger ones are passed over unread.
constexpr std::uint64_t kRecordLimit = 16 * 1024 * 1024;

// Rounds up to whole 512-byte blocks, the unit tar data is stored in: 0 stays 0, 1 becomes 512,
// 1000 becomes 1024.
std::uint64_t padded(std::uint64_t size) {
    return (size + 511) / 512 * 512;
}

} // namespace

// Skips leading spaces and NULs, reads the octal digits, then accepts nothing but spaces and NULs
// up to the end of the field. "0000644" and a NUL give 420; an 8 or a letter refuses the field.
bool XRWTarStreamCheck::octal(const unsigned char* field, std::size_t length,
                              std::uint64_t& value) {
    value = 0;
    std::size_t i = 0;
    while (i < length && (field[i] == ' ' || field[i] == 0)) {
        ++i;
    }
    bool digits = false;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Checked before the multiplication: up to this bound, eight times the value plus a digit
        // of 7 still fits in 64 bits.
        if (value > (UINT64_MAX >> 3)) {
            return false;
        }
        value = value * 8 + (field[i] - '0');
        digits = true;
    }
    for (; i < length; ++i) {
        if (field[i] != ' ' && field[i] != 0) {
            return false;
        }
    }
    return digits || length > 0;
}

// A lost stream is never called truncated, since where its headers fall is no longer known. A
// stream cut inside an entry's data does count as ending early.
bool XRWTarStreamCheck::endsEarly() const {
    return m_state != State::Lost && !m_sawEnd;
}

// Works through the piece by state: header blocks are gathered, entry data is skipped, record
// content is collected. The state, the partly filled block and the remaining count live in
// members, so a header or a record may be split across calls anywhere. Once the stream is lost or
// its end was seen, further bytes are ignored.
void XRWTarStreamCheck::feed(const char* data, std::size_t size) {
    while (size > 0 && m_state != State::Lost && !m_sawEnd) {
        switch (m_state) {
        case State::Header: {
            const std::size_t step = std::min(size, sizeof m_block - m_filled);
            std::memcpy(m_block + m_filled, data, step);
            m_filled += step;
            data += step;
            size -= step;
            if (m_filled == sizeof m_block) {
                // Reset before header() runs, so that the next block is gathered from the start of
                // the buffer.
                m_filled = 0;
                header();
            }
            break;
        }
        case State::Skip: {
            const std::size_t step =
                static_cast<std::size_t>(std::min<std::uint64_t>(size, m_remaining));
            data += step;
            size -= step;
            m_remaining -= step;
            if (m_remaining == 0) {
                m_state = State::Header;
            }
            break;
        }
        case State::Record: {
            // The padding is left out of what is collected. A 30-byte record starts with 512 bytes
            // remaining, 482 of them padding; after its 30 bytes the other 482 are skipped.
            const std::uint64_t content = m_remaining - m_padding;
            const std::size_t step =
                static_cast<std::size_t>(std::min<std::uint64_t>(size, content));
            m_recordData.append(data, step);
            data += step;
            size -= step;
            m_remaining -= step;
            if (m_remaining == m_padding) {
                record();
                m_recordData.clear();
                if (m_state == State::Record) {
                    m_state = m_remaining == 0 ? State::Header : State::Skip;
                }
            }
            break;
        }
        case State::Lost:
            break;
        }
    }
}

bool XRWTarStreamCheck::checksumMatches(const unsigned char* block) {
    std::uint64_t stored = 0;
    if (!octal(block + 148, 8, stored)) {
        return false;
    }
    std::uint64_t unsignedSum = 0;
    std::int64_t signedSum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        // The checksum was computed with its own eight bytes taken as spaces, so they count as
        // spaces here too.
        const unsigned char byte = (i >= 148 && i < 156) ? ' ' : block[i];
        unsignedSum += byte;
        // Some old tars summed signed bytes. The sums differ only when a byte is above 127: 0xE9
        // adds 233 to one and takes 23 from the other.
        signedSum += static_cast<signed char>(byte);
    }
    return stored == unsignedSum || static_cast<std::int64_t>(stored) == signedSum;
}

bool XRWTarStreamCheck::sizeField(const unsigned char* block, std::uint64_t& size) {
    // The top bit of the first byte marks a base-256 number, used for sizes too large for octal
    // digits.
    if (!(block[124] & 0x80)) {
        return octal(block + 124, 12, size);
    }
    size = block[124] & 0x7f;
    for (std::size_t i = 125; i < 136; ++i) {
        // Refuses a number that would lose its top bits in the shift. A negative one, all 0xFF
        // bytes, ends here too.
        if (size > (UINT64_MAX >> 8)) {
            return false;
        }
        size = (size << 8) | block[i];
    }
    return true;
}

// A name that fills all 100 bytes has no NUL after it, so the search is bounded by the field.
void XRWTarStreamCheck::refuseContinuation(const unsigned char* block) {
    // GNU tar's continuation of a file begun on an earlier volume: on its own it holds no
    // whole entry, and the reader would pass it over as an unknown kind.
    const std::size_t length = std::find(block, block + 100, 0) - block;
    m_fault = "the archive is a continuation volume of a multi-volume archive (it begins "
              "inside " +
              XRWTreeEntryName::display(std::string(reinterpret_cast<const char*>(block), length)) +
              "); multi-volume archives are not restored: join the volumes in order";
}

void XRWTarStreamCheck::startRecord(char type, std::uint64_t size) {
    m_recordType = type;
    // Set before the limit is tested, because a record that is passed over must still be skipped
    // to its last block.
    m_remaining = padded(size);
    if (size > kRecordLimit) {
        m_state = State::Skip;
        return;
    }
    m_padding = m_remaining - size;
    m_recordData.clear();
    m_state = State::Record;
    // An empty record has no content for feed() to collect, so it is finished at once and the next
    // header is due.
    if (size == 0) {
        record();
        m_state = m_remaining == 0 ? State::Header : State::Skip;
    }
}

void XRWTarStreamCheck::header() {
    const unsigned char* block = m_block;
    // Tested before the checksum, which a zero block cannot pass: its sum is 256, from the eight
    // bytes taken as spaces.
    if (std::all_of(block, block + 512, [](unsigned char byte) { return byte == 0; })) {
        m_sawEnd = true;
        return;
    }
    if (!checksumMatches(block)) {
        m_state = State::Lost;
        return;
    }
    if (m_extension) {
        // An old GNU sparse extension header; the data follows the last one.
        m_extension = block[504] != 0;
        if (!m_extension) {
            m_state = m_remaining == 0 ? State::Header : State::Skip;
        }
        return;
    }
    std::uint64_t size = 0;
    if (!sizeField(block, size)) {
        m_state = State::Lost;
        return;
    }
    const char type = static_cast<char>(block[156]);
    // The first fault is kept. Following goes on after it, with the continuation's data skipped
    // like any other entry's.
    if (type == 'M' && m_fault.empty()) {
        refuseContinuation(block);
    }
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        startRecord(type, size);
        return;
    }
    // Record headers have returned above, so a pax size outlasts a long-name record in between and
    // reaches the entry it describes. It is used once; left set, it would misplace every header
    // after the next entry.
    if (m_sizeOverride) {
        size = m_nextSize;
        m_sizeOverride = false;
    }
    if (type >= '1' && type <= '6') {
        // Links, devices, directories and FIFOs carry no data; a size here is read
        // differently by different readers, so stop following rather than guess.
        if (size != 0) {
            m_state = State::Lost;
        }
        return;
    }
    m_remaining = padded(size);
    if (type == 'S' && block[482] != 0) {
        m_extension = true;
        return;
    }
    m_state = m_remaining == 0 ? State::Header : State::Skip;
}

void XRWTarStreamCheck::record() {
    const std::string& content = m_recordData;
    if (m_recordType == 'L' || m_recordType == 'K') {
        // Long names are stored with closing NULs, which are no fault. For "ab" and a NUL the
        // first NUL is at 2, the trimmed end, and passes; for "a", NUL, "b", NUL it is at 1,
        // before the end at 3, and is refused.
        std::size_t end = content.size();
        while (end > 0 && content[end - 1] == '\0') {
            --end;
        }
        if (content.find('\0') < end) {
            m_fault = "entry " + XRWTreeEntryName::display(content.substr(0, end)) +
                      (m_recordType == 'L' ? ": the name holds a NUL byte"
                                           : ": the link target holds a NUL byte");
        }
        return;
    }
    if (m_recordType != 'x') {
        return;
    }
    // Each pax record is its length in decimal, a space, key=value and a newline, and the length
    // counts all of it, its own digits included. In "12 path=a/b" plus newline the cursor stops at
    // 2, the field is the 8 bytes from 3, and the next record starts at 12.
    std::size_t position = 0;
    while (position < content.size()) {
        std::size_t cursor = position;
        std::uint64_t length = 0;
        // Stopping once the length reaches the content's size keeps a long run of digits from
        // overflowing it.
        while (cursor < content.size() && content[cursor] >= '0' && content[cursor] <= '9' &&
               length < content.size()) {
            length = length * 10 + static_cast<std::uint64_t>(content[cursor] - '0');
            ++cursor;
        }
        // A malformed record ends the parsing without a fault; what was found before it still
        // holds.
        if (cursor >= content.size() || content[cursor] != ' ' || length == 0 ||
            position + length > content.size()) {
            return;
        }
        const std::string field = content.substr(cursor + 1, position + length - cursor - 2);
        position += length;
        const std::size_t equals = field.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = field.substr(0, equals);
        const std::string value = field.substr(equals + 1);
        // The value is cut by the record's length and not at a NUL, which is how a NUL inside a
        // name shows up here.
        if ((key == "path" || key == "linkpath" || key == "GNU.sparse.name") &&
            value.find('\0') != std::string::npos) {
            if (m_fault.empty()) {
                m_fault = "entry " + XRWTreeEntryName::display(value) +
                          (key == "linkpath" ? ": the link target holds a NUL byte"
                                             : ": the name holds a NUL byte");
            }
        } else if (key == "size") {
            // Kept for the next header that is not itself a record; without it the data would be
            // skipped by the header's own size and the following header sought in the wrong place.
            m_sizeOverride = true;
            m_nextSize = std::strtoull(value.c_str(), nullptr, 10);
        }
    }
}

} // namespace XRW
