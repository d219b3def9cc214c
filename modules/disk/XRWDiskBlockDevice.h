// SPDX-License-Identifier: Apache-2.0
// A block device opened for a disk haul: its size from the kernel, and whether something
// uses it (a mounted file system, swap, LVM, md or dm, the running root).
#pragma once

#include "modules/disk/XRWDiskExport.h"
#include "xrw/module/XRWStatus.h"
#include "xrw/runtime/XRWDescriptor.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace XRW {

// open() opens `path`, which must be a block device: read-only, or for writing with O_EXCL
// (the kernel then refuses a device that is mounted or held), and refuses it with the reason
// when inUse() finds something; for reading only a file system mounted read-write (or a
// holder) stands in the way, for writing anything at all. The checks cover the device and,
// for a whole disk, each of its partitions: /proc/self/mountinfo, /proc/swaps,
// /sys/dev/block/MAJ:MIN/holders, and the device of "/".
// Not copyable; one thread at a time.
class XRW_DISK_API XRWDiskBlockDevice {
public:
    XRWDiskBlockDevice() = default;
    XRWDiskBlockDevice(const XRWDiskBlockDevice&) = delete;
    XRWDiskBlockDevice& operator=(const XRWDiskBlockDevice&) = delete;

    XRWStatus open(const std::string& path, bool writable);
    void close() { m_fd.reset(); }

    int descriptor() const { return m_fd.get(); }
    std::uint64_t size() const { return m_size; }
    const std::string& path() const { return m_path; }

    // "" when nothing uses the device `device` (a dev_t), else why it may not be read
    // (`writing` false) or written.
    static std::string inUse(dev_t device, bool writing);

    // Zeroes `length` bytes at `offset` (BLKZEROOUT; writes zeros where the kernel refuses).
    // 0 or an errno value.
    int zero(std::uint64_t offset, std::uint64_t length);

private:
    XRWDescriptor m_fd;
    std::uint64_t m_size = 0;
    std::string m_path;
};

} // namespace XRW
