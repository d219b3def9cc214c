// SPDX-License-Identifier: Apache-2.0
// The stream between the two endpoints of a file haul: the source's attributes, then its
// data and holes in order, then its size.
#pragma once

#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/channel/XRWChannelEndPrototype.h"
#include "xrw/fs/XRWFileAttributes.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace XRW {

// The stream starts with the five bytes "XRWF" 0x01 and is a sequence of records: a kind
// byte, a length (8 bytes, little-endian), and for Attributes and Data records that many
// bytes of payload:
//   'A' Attributes: the source's attributes (see encodeAttributes), once, first;
//   'D' Data: the next `length` bytes of the file;
//   'H' Hole: the next `length` bytes of the file are zeros (no payload);
//   'E' End: the file's size, which must be where the records got to; nothing follows;
//   'C' CopyByDescriptor: (between endpoints of one process) the sink copies the file from
//       the source endpoint's descriptor itself; `length` is the size the source had;
//       nothing follows.
// A mostly empty disk image thus moves only its data through the channel. Both endpoints
// belong to this module; the format is private to one haul.
// All members are stateless; the reading ones run on the sink's thread, the writing ones on
// the source's.
class XRWFileStreamFormat {
public:
    enum Kind : unsigned char {
        Attributes = 'A',
        Data = 'D',
        Hole = 'H',
        End = 'E',
        CopyByDescriptor = 'C'
    };
    static const std::size_t m_startSize = 5;
    static const std::size_t m_recordHeaderSize = 9;
    // The largest Attributes record accepted (the kernel keeps each extended attribute
    // within 64 KiB; a file has few).
    static const std::uint64_t m_attributesLimit = 8u << 20;

    // Each returns what out.write returned (0, or non-zero when the channel failed).
    static int writeStart(XRWBufferedChannelEnd& out);
    static int writeRecord(XRWBufferedChannelEnd& out, Kind kind, std::uint64_t length);

    // Mode, owner, group, timestamps, device and inode as little-endian integers, then the
    // extended attributes as (name length, name, value length, value).
    static std::string encodeAttributes(const XRWFileAttributes& attributes);
    // false when `payload` is not such an encoding.
    static bool decodeAttributes(const std::string& payload, XRWFileAttributes& attributes);

    // Reads exactly `size` bytes. 0 when they all came; 1 when the stream ended first (after
    // `*got` bytes); -1 when the channel failed.
    static int readExact(XRWChannelEndPrototype& in, void* data, std::size_t size,
                         std::size_t* got = nullptr);
    static bool isStart(const unsigned char* bytes);
    static void parseRecord(const unsigned char* bytes, Kind& kind, std::uint64_t& length);
};

} // namespace XRW
