// SPDX-License-Identifier: Apache-2.0
// A private directory (mode 0700) for one child's Unix socket, removed with everything in it
// when the work is done, also when the process ends on a signal that runs the clean-up.
#pragma once

#include "modules/disk/XRWDiskExport.h"
#include "xrw/module/XRWStatus.h"
#include "xrw/runtime/XRWDescriptor.h"

#include <string>

namespace XRW {

// create() makes "xrw-disk-XXXXXX" under $TMPDIR (under /tmp when $TMPDIR is unset, or too
// long for a socket path to fit below it) and registers it in XRWCleanupRegistry; remove()
// and the destructor delete it by descriptors. Not copyable; one thread at a time.
class XRW_DISK_API XRWDiskScratchDirectory {
public:
    XRWDiskScratchDirectory() = default;
    ~XRWDiskScratchDirectory();
    XRWDiskScratchDirectory(const XRWDiskScratchDirectory&) = delete;
    XRWDiskScratchDirectory& operator=(const XRWDiskScratchDirectory&) = delete;

    XRWStatus create();
    void remove();
    // The directory's full path ("" before create()).
    const std::string& path() const { return m_path; }

private:
    XRWDescriptor m_parent;
    std::string m_name;
    std::string m_path;
    int m_registryId = -1;
};

} // namespace XRW
