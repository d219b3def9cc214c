// SPDX-License-Identifier: Apache-2.0
// What a disk source reads and how: an image of a named format, or a block device.
#pragma once

#include <cstdint>
#include <string>

namespace XRW {

// Plain values, checked by XRWDiskSource::open.
struct XRWDiskSourceOptions {
    enum class Kind { Image, Device };
    // refuse: a device whose file system is mounted read-write, or that is held by LVM, md or
    // dm, is refused. freeze and snapshot are named so that a request for them is refused
    // clearly until they are built.
    enum class Consistency { Refuse, Freeze, Snapshot };

    Kind m_kind = Kind::Image;
    std::string m_path;
    // The image's format (raw, qcow2, vmdk, vhdx, vpc, vdi, qed); required for an image.
    std::string m_format;
    Consistency m_consistency = Consistency::Refuse;
    // Sends the content digest (XRWDiskContentDigest) before the end, for a sink that verifies.
    bool m_verify = false;
    // The largest virtual size accepted from an image (a hostile header may claim any).
    std::uint64_t m_maxVirtualSize = std::uint64_t(64) << 40;
};

} // namespace XRW
