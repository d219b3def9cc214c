// SPDX-License-Identifier: Apache-2.0
// The attributes a copy can carry from one file to another: permission bits, owner and
// group, timestamps, extended attributes (ACLs included) and the file's identity.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace XRW {

// A plain value: read from an open file with read(), or filled by a host that received it
// from another machine (then device and inode stay 0, which matches no file). apply() sets
// them on another open file. Copyable; one thread at a time.
struct XRW_KIT_API XRWFileAttributes {
    // Which of the fields below hold values.
    bool m_known = false;
    bool m_xattrsKnown = false;
    mode_t m_mode = 0; // the file type and all mode bits, as st_mode
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    struct timespec m_accessTime {};
    struct timespec m_modifyTime {};
    std::uint64_t m_device = 0; // st_dev and st_ino: 0 when not from this host
    std::uint64_t m_inode = 0;
    // Every extended attribute the caller could read, in the order flistxattr gave them:
    // name (with its namespace, e.g. "user.origin", "system.posix_acl_access") and value.
    std::vector<std::pair<std::string, std::string>> m_xattrs;

    // Fills everything from `fd` (fstat, flistxattr and fgetxattr). An fd opened with O_PATH
    // gives no extended attributes (m_xattrsKnown stays false). 0 or an errno value with the
    // reason in the agent's error text; a file system without extended attributes is not an
    // error.
    int read(int fd);
    // True when both name the same file of this host.
    bool sameFile(const struct stat& other) const {
        return m_device != 0 && m_device == static_cast<std::uint64_t>(other.st_dev) &&
               m_inode == static_cast<std::uint64_t>(other.st_ino);
    }

    // What apply() sets.
    enum : unsigned {
        Ownership = 1,  // fchown to m_uid/m_gid; where the caller may not, the group alone,
                        // and where not even that, nothing (the set-user/group-ID bits are
                        // then cleared from the mode)
        Xattrs = 2,     // every extended attribute; an ACL that cannot be set is an error,
                        // others the file system or caller refuses (ENOTSUP, EPERM) are logged
        Mode = 4,       // the permission bits with set-user-ID, set-group-ID and sticky bits
        Timestamps = 8, // access and modification time, to the nanosecond
        All = 15
    };
    // Sets `what` on `fd` in the order owner, extended attributes, mode, timestamps (an owner
    // change clears set-ID bits and a mode change rewrites an ACL's mask, so this order keeps
    // each). 0 or an errno value with the reason in the agent's error text naming `path`.
    int apply(int fd, unsigned what, const std::string& path) const;
};

} // namespace XRW
