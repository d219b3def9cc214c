// SPDX-License-Identifier: Apache-2.0
// The stream between the source and the sink of a disk haul: the disk's size, then its
// data and its zero runs in order, then an optional content digest and the end.
#pragma once

#include "modules/disk/XRWDiskExport.h"
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/channel/XRWChannelEndPrototype.h"

#include <cstddef>
#include <cstdint>

namespace XRW {

// The stream starts with the five bytes "XRWD" 0x01 and is a sequence of records of a kind
// byte, an offset and a length (8 bytes each, little-endian):
//   'I' Info: offset = the virtual size of the disk, length = the bytes of data the source
//       expects to send (for progress and the free-space check); once, first;
//   'D' Data: `length` bytes at `offset`, which follow the record (1 up to m_dataLimit);
//   'Z' Zero: `length` bytes at `offset` read as zeros (a hole, zero clusters, a zero run);
//   'S' Digest: `length` (m_digestSize) bytes of XRWDiskContentDigest follow; just before
//       End, when the source took one;
//   'E' End: offset = the virtual size again; nothing follows.
// Data and Zero records cover the disk from offset 0 to its size, each starting where the
// one before ended; a reader checks that (checkNext) and every length against its limit
// before it allocates anything. Private to the two endpoints of one haul.
// Stateless; the writing members run on the source's thread, the reading ones on the sink's.
class XRW_DISK_API XRWDiskStreamFormat {
public:
    enum Kind : unsigned char { Info = 'I', Data = 'D', Zero = 'Z', Digest = 'S', End = 'E' };
    struct Record {
        Kind kind = End;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    // (Enumerators: static data members would be unique symbols that keep the module from
    // being unloaded.)
    enum : std::size_t { m_startSize = 5, m_recordSize = 17, m_digestSize = 32 };
    enum : std::uint64_t { m_dataLimit = 8u << 20 };

    // Each returns what out.write returned (0, or non-zero when the channel failed).
    static int writeStart(XRWBufferedChannelEnd& out);
    static int writeRecord(XRWBufferedChannelEnd& out, Kind kind, std::uint64_t offset,
                           std::uint64_t length);

    // Reads exactly `size` bytes: 0 when they all came, 1 when the stream ended first, -1 when
    // the channel failed.
    static int readExact(XRWChannelEndPrototype& in, void* data, std::size_t size);
    // Reads and checks the start: 0, 1 (ended before it), -1 (channel), 2 (not this format).
    static int readStart(XRWChannelEndPrototype& in);
    // Reads one record header: 0, 1 (ended), -1 (channel).
    static int readRecord(XRWChannelEndPrototype& in, Record& record);
    // Whether `record` may follow at `position` in a stream of a disk of `size` bytes: a
    // known kind, Data and Zero starting at `position` and ending within the disk, Data at
    // most m_dataLimit long, Digest of m_digestSize, End at the disk's end. "" when it may,
    // else what is wrong.
    static const char* checkNext(const Record& record, std::uint64_t position, std::uint64_t size);
};

} // namespace XRW
