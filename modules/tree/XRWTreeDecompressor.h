// SPDX-License-Identifier: Apache-2.0
// Decompresses the stream of a tree archive (gzip, zstd, xz, bzip2, lz4 frames, or none),
// enforcing each format's own integrity check.
#pragma once

#include "modules/tree/XRWTreeHaulExport.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace XRW {

// The format is told by the stream's first bytes; anything else passes through unchanged.
// A compressed stream may hold several members or frames of its format one after the other
// (as concatenated files make); each is decoded and checked in turn: a wrong CRC, length or
// content checksum, corrupt data, a stream that ends inside a member, or bytes after a
// member that do not begin another are errors. One object per stream; one thread.
class XRW_TREEHAUL_API XRWTreeDecompressor {
public:
    // Fills `buffer` with up to `capacity` bytes of the compressed stream and sets `got` (0 at
    // its end); false with a reason to stop.
    using Input = std::function<bool(void* buffer, std::size_t capacity, std::size_t& got,
                                     std::string& reason)>;

    XRWTreeDecompressor(Input input, std::size_t blockSize);
    ~XRWTreeDecompressor();
    XRWTreeDecompressor(const XRWTreeDecompressor&) = delete;
    XRWTreeDecompressor& operator=(const XRWTreeDecompressor&) = delete;

    // Gives up to `capacity` decompressed bytes in `got` (0 at the end of the stream). False
    // with `reason` when the input failed or the compressed data is damaged.
    bool read(void* buffer, std::size_t capacity, std::size_t& got, std::string& reason);

    // For a reader that needs nothing more: reads on to the end of the member or frame being
    // decoded, so that its check is made, and no further; nothing more for a stream that is
    // not compressed. False with `reason` as read() gives it.
    bool finish(std::string& reason);

    // "gzip", "zstd", "xz", "bzip2", "lz4", or "" when not compressed (known after the first
    // read).
    const char* format() const;

    class Codec;

private:
    bool fill(std::string& reason);
    bool start(std::string& reason);
    bool decode(char* out, std::size_t capacity, std::size_t& got, std::string& reason);

    Input m_input;
    std::vector<char> m_in;
    std::size_t m_begin = 0; // unread input is m_in[m_begin, m_end)
    std::size_t m_end = 0;
    bool m_inputEnded = false;
    bool m_started = false;
    bool m_inFrame = false; // inside a member or frame that has not reached its end
    bool m_done = false;
    std::unique_ptr<Codec> m_codec;
};

} // namespace XRW
