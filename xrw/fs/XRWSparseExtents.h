// SPDX-License-Identifier: Apache-2.0
// Walks the data extents of a file, skipping its holes, with SEEK_DATA and SEEK_HOLE.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <cstdint>

namespace XRW {

// Reports the regions of `fd` that hold data, in order, from offset 0 up to the size the
// file had when the walker was made. Where the file system cannot tell data from holes
// (SEEK_DATA refused with EINVAL or unsupported), the whole file is one extent and
// holesKnown() is false. The walker moves the descriptor's file offset; the caller reads
// with pread or copy_file_range at explicit offsets. Does not own `fd`. One thread at a time.
class XRW_KIT_API XRWSparseExtents {
public:
    struct Extent {
        std::uint64_t offset = 0;
        std::uint64_t length = 0; // 0: no more data
    };

    explicit XRWSparseExtents(int fd);

    // 0 with the next extent (length 0 at the end), or an errno value with the reason in the
    // agent's error text. An extent never reaches past size().
    int next(Extent& extent);
    // The file's size when the walker was made (0 when fstat failed: next() reports it).
    std::uint64_t size() const { return m_size; }
    bool holesKnown() const { return m_holesKnown; }

private:
    int m_fd;
    int m_error;
    std::uint64_t m_size;
    std::uint64_t m_position;
    bool m_holesKnown;
};

} // namespace XRW
