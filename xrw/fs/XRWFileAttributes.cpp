// SPDX-License-Identifier: Apache-2.0
#include "xrw/fs/XRWFileAttributes.h"

#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"

#include <cerrno>
#include <cstring>
#include <sys/xattr.h>
#include <unistd.h>

namespace XRW {

namespace {

// An attribute value or name list, grown until the kernel's answer fits (bounded: the
// kernel caps both at 64 KiB, a file changing under us gets a few tries).
template <typename Get> int readGrowing(Get get, std::string& out) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A call with size 0 asks only for the length needed. The value may change before the
        // second call: a shorter one is trimmed to what was read, and a longer one fails with
        // ERANGE and starts another try.
        ssize_t size = get(nullptr, 0);
        if (size < 0) {
            return errno;
        }
        out.resize(static_cast<std::size_t>(size));
        if (size == 0) {
            return 0;
        }
        ssize_t got = get(&out[0], out.size());
        if (got >= 0) {
            out.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE) {
            return errno;
        }
    }
    return ERANGE;
}

// The prefix has 17 characters and covers both the access and the default ACL. A shorter name
// simply compares unequal.
bool isAcl(const std::string& name) {
    return name.compare(0, 17, "system.posix_acl_") == 0;
}

} // namespace

int XRWFileAttributes::read(int fd) {
    *this = XRWFileAttributes();
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        int error = errno;
        setErrorMessage("cannot read the attributes of a file: %s", std::strerror(error));
        return error;
    }
    // Set as soon as fstat succeeds, while `m_xattrsKnown` waits until the whole list is read.
    // After a failure in between, apply() can still restore owner, mode and times but leaves the
    // extended attributes alone.
    m_known = true;
    m_mode = status.st_mode;
    m_uid = status.st_uid;
    m_gid = status.st_gid;
    m_accessTime = status.st_atim;
    m_modifyTime = status.st_mtim;
    m_device = static_cast<std::uint64_t>(status.st_dev);
    m_inode = static_cast<std::uint64_t>(status.st_ino);

    std::string names;
    int error = readGrowing(
        [fd](char* buffer, std::size_t size) { return ::flistxattr(fd, buffer, size); }, names);
    // The file system has no extended attributes, so the empty list is a complete answer.
    if (error == ENOTSUP) {
        m_xattrsKnown = true;
        return 0;
    }
    if (error == EBADF) {
        return 0; // an O_PATH descriptor
    }
    if (error != 0) {
        setErrorMessage("cannot list the extended attributes of a file: %s", std::strerror(error));
        return error;
    }
    // The list is a run of names, each ended by a null. For "user.a" and "user.b" it has 14 bytes,
    // and `start` goes from 0 to 7 to 14.
    for (std::size_t start = 0; start < names.size();) {
        std::string name(names.c_str() + start);
        start += name.size() + 1;
        if (name.empty()) {
            continue;
        }
        std::string value;
        error = readGrowing(
            [fd, &name](char* buffer, std::size_t size) {
                return ::fgetxattr(fd, name.c_str(), buffer, size);
            },
            value);
        if (error == ENODATA) {
            continue; // removed meanwhile
        }
        if (error != 0) {
            setErrorMessage("cannot read the extended attribute '%s' of a file: %s", name.c_str(),
                            std::strerror(error));
            return error;
        }
        m_xattrs.emplace_back(std::move(name), std::move(value));
    }
    m_xattrsKnown = true;
    return 0;
}

// The order of the steps matters. Changing the owner can clear the set-user-ID and set-group-ID
// bits and drop file capabilities, and setting an access ACL rewrites permission bits. So
// ownership comes first, then the attributes, then the mode. A failure returns at once and leaves
// the earlier steps in effect.
int XRWFileAttributes::apply(int fd, unsigned what, const std::string& path) const {
    // Without a successful read() there is nothing to restore, and the call succeeds without
    // touching the file.
    if (!m_known) {
        return 0;
    }
    bool ownershipKept = true;
    if (what & Ownership) {
        if (::fchown(fd, m_uid, m_gid) != 0) {
            if (errno != EPERM) {
                int error = errno;
                setErrorMessage("cannot set the owner of '%s': %s", path.c_str(),
                                std::strerror(error));
                return error;
            }
            ownershipKept = false;
            struct stat status;
            // Without the privilege to change the owner, the group alone may still be allowed; a
            // user ID of -1 leaves the owner as it is. Ownership counts as kept only if the group
            // was set and the file already has the wanted owner.
            if (::fchown(fd, static_cast<uid_t>(-1), m_gid) == 0 && ::fstat(fd, &status) == 0 &&
                status.st_uid == m_uid) {
                ownershipKept = true;
            }
            Log.put(3, "[XRWFileAttributes::apply] The owner of '%s' could not be kept",
                    path.c_str());
        }
    }
    if ((what & Xattrs) && m_xattrsKnown) {
        for (const auto& attribute : m_xattrs) {
            // The flags value 0 creates the attribute or replaces an existing one. Attributes that
            // the target has beyond the recorded list stay in place.
            if (::fsetxattr(fd, attribute.first.c_str(), attribute.second.data(),
                            attribute.second.size(), 0) == 0) {
                continue;
            }
            int error = errno;
            // An ACL that is lost would leave the group bits granting what the ACL's mask
            // limited: that is an error. Others are kept where the caller and the file
            // system allow.
            if (!isAcl(attribute.first) &&
                (error == EPERM || error == ENOTSUP || error == EACCES)) {
                Log.put(3, "[XRWFileAttributes::apply] Cannot keep the attribute '%s' of '%s': %s",
                        attribute.first.c_str(), path.c_str(), std::strerror(error));
                continue;
            }
            setErrorMessage("cannot keep the extended attribute '%s' of '%s': %s",
                            attribute.first.c_str(), path.c_str(), std::strerror(error));
            return error;
        }
    }
    if (what & Mode) {
        // The mask drops the file type and keeps the permission and special bits: 0104755 becomes
        // 04755.
        mode_t bits = m_mode & 07777;
        if (!ownershipKept) {
            // These bits make a program run with the rights of the file's owner or group. If those
            // are not the recorded ones, the bits would grant someone else's rights, so 04755
            // becomes 0755.
            bits &= static_cast<mode_t>(~(S_ISUID | S_ISGID));
        }
        if (::fchmod(fd, bits) != 0) {
            int error = errno;
            setErrorMessage("cannot set the permissions of '%s': %s", path.c_str(),
                            std::strerror(error));
            return error;
        }
    }
    if (what & Timestamps) {
        // futimens expects the access time first and the modification time second. Both keep the
        // nanoseconds that fstat gave.
        struct timespec times[2] = {m_accessTime, m_modifyTime};
        if (::futimens(fd, times) != 0) {
            int error = errno;
            setErrorMessage("cannot set the timestamps of '%s': %s", path.c_str(),
                            std::strerror(error));
            return error;
        }
    }
    return 0;
}

} // namespace XRW
