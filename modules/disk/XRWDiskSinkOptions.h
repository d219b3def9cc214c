// SPDX-License-Identifier: Apache-2.0
// What a disk sink writes and how: a new image of a named format, or a block device.
#pragma once

#include <cstdint>
#include <string>

namespace XRW {

// Plain values, checked by XRWDiskSink::open. The image options are qemu-img create's:
// m_subformat (vmdk: monolithicSparse or streamOptimized; vhdx and vpc: dynamic or fixed),
// m_compat (qcow2: 0.10 or 1.1), m_clusterSize (qcow2, qed, vhdx block size; 0: the
// format's default), m_preallocation (off, metadata, falloc, full; empty: the default).
struct XRWDiskSinkOptions {
    enum class Kind { Image, Device };

    Kind m_kind = Kind::Image;
    std::string m_path;
    std::string m_format;
    std::string m_subformat;
    std::string m_compat;
    std::uint64_t m_clusterSize = 0;
    std::string m_preallocation;
    // Reads back what was written and compares its content digest with the source's.
    bool m_verify = false;
    // The largest virtual size accepted from the stream.
    std::uint64_t m_maxVirtualSize = std::uint64_t(64) << 40;
};

} // namespace XRW
