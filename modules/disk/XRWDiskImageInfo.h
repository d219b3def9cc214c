// SPDX-License-Identifier: Apache-2.0
// What qemu-img says about an untrusted image, and the checks that make it safe to open:
// its format given, no backing file, no file but itself, a size within the limit.
#pragma once

#include "modules/disk/XRWDiskExport.h"
#include "xrw/module/XRWStatus.h"
#include "xrw/runtime/XRWCancellation.h"

#include <cstdint>
#include <string>

namespace XRW {

// inspect() runs "qemu-img info --output=json -f FORMAT /dev/fd/3" as a child on the open
// descriptor of the image, so qemu reads exactly the file that was opened (no name of the
// caller's reaches qemu, hence no "json:" or protocol prefix can be in it) and never probes
// the format, and with at most 1 GiB of address space and 30 s of CPU time. It refuses, with
// the reason:
//  - a format not in supportedFormat() (raw is never guessed: a format is always given);
//  - an image qemu cannot open as that format (a corrupt header: qemu's words);
//  - a backing file (qcow2, qed, vmdk), whose content would be read from a host file;
//  - an external data file (qcow2), a vmdk that is a text descriptor (checked before qemu
//    runs, since qemu would open the files it names), or an extent in another file;
//  - an image marked corrupt;
//  - a virtual size above `maxVirtualSize`.
// Stateless; any thread.
class XRW_DISK_API XRWDiskImageInfo {
public:
    // The virtual (guest-visible) size in bytes, the bytes the image file takes, the format.
    std::uint64_t m_virtualSize = 0;
    std::uint64_t m_actualSize = 0;
    std::string m_format;

    static XRWStatus inspect(int imageFd, const std::string& format, std::uint64_t maxVirtualSize,
                             XRWCancellation* cancellation, XRWDiskImageInfo& info);
    // Parses qemu-img's JSON text and applies the checks above; `name` is the image as the
    // user named it, for the messages.
    static XRWStatus check(const std::string& json, const std::string& format,
                           std::uint64_t maxVirtualSize, const std::string& name,
                           XRWDiskImageInfo& info);

    // The formats read and written: raw, qcow2, qed, vmdk, vhdx, vpc (VHD) and vdi.
    static bool supportedFormat(const std::string& format);
    // "raw, qcow2, ..." for messages.
    static std::string supportedFormats();
    // Whether `format` can hold a backing file.
    static bool hasBackingFiles(const std::string& format);
};

} // namespace XRW
