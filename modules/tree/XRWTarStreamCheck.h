// SPDX-License-Identifier: Apache-2.0
// Follows the headers of an uncompressed tar stream beside the archive reader, to catch what
// the reader accepts silently: an entry name holding a NUL byte, a stream that ends without
// its end-of-archive blocks, and a continuation volume of a GNU multi-volume archive.
#pragma once

#include "modules/tree/XRWTreeHaulExport.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace XRW {

// Feed it every byte of the uncompressed stream, in order, in pieces of any size. It reads
// ustar headers (checksum, size in octal or base-256, the size record of pax extended
// headers, old GNU sparse extension headers) and the names in pax records ("path",
// "linkpath", "GNU.sparse.name") and in GNU long-name entries. It never fails a valid
// archive: on anything it does not understand (a header whose checksum is wrong) it stops
// following and reports nothing more. One stream per object; one thread.
class XRW_TREEHAUL_API XRWTarStreamCheck {
public:
    void feed(const char* data, std::size_t size);

    // Empty, or the reason the stream is refused ("an entry name holds a NUL byte: ...").
    const std::string& fault() const { return m_fault; }
    // At the end of the stream: true when the stream was followed to its end and that end is
    // not the end-of-archive (at least one zero block where a header was due).
    bool endsEarly() const;

private:
    enum class State { Header, Skip, Record, Lost };

    // One header block in m_block; sets the state for what follows it.
    void header();
    // A header's checksum, read either way tar implementations sum it.
    static bool checksumMatches(const unsigned char* block);
    // A header's size, in octal or base-256; false when it is neither.
    static bool sizeField(const unsigned char* block, std::uint64_t& size);
    void refuseContinuation(const unsigned char* block);
    // A pax or GNU long-name record of `size` bytes follows: collected, or passed over
    // beyond the limit.
    void startRecord(char type, std::uint64_t size);
    void record();
    static bool octal(const unsigned char* field, std::size_t length, std::uint64_t& value);

    State m_state = State::Header;
    unsigned char m_block[512] = {};
    std::size_t m_filled = 0;
    std::uint64_t m_remaining = 0; // bytes of the current data (and padding) still to pass
    std::uint64_t m_padding = 0;   // of which padding, after a record's content
    char m_recordType = 0;         // 'x', 'g', 'L' or 'K' while a record is collected
    std::string m_recordData;
    bool m_sizeOverride = false;
    std::uint64_t m_nextSize = 0; // from a pax "size" record, for the next header
    bool m_extension = false;     // old GNU sparse extension headers follow
    bool m_sawEnd = false;
    std::string m_fault;
};

} // namespace XRW
