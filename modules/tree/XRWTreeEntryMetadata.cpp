// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeEntryMetadata.h"

#include "modules/tree/XRWTreeEntryName.h"

#include <archive.h>
#include <archive_entry.h>

#include <acl/libacl.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <limits>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace XRW {

namespace {

// Carries an archive entry's owner, mode, times, extended attributes and ACLs over to a restored
// file. read() turns the libarchive entry into plain values, resolving owner names through
// lookUp() and its caches, and apply() later sets them on an open descriptor, using applyAcl() for
// the ACLs. What cannot be restored becomes a warning that names the entry, and the remaining
// metadata is still handled. Both halves depend on the same root and privilege flags, so one
// applier should serve both.
void warn(std::vector<std::string>& warnings, const std::string& name, const std::string& text) {
    warnings.push_back("entry " + XRWTreeEntryName::display(name) + ": " + text);
}

// Gives a path that leads to the open file itself. Calls such as fchmod and fsetxattr refuse a
// descriptor opened with O_PATH, while their path-taking forms work through this name; /proc has
// to be mounted.
std::string procPath(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// The largest owner number this system takes; (id_t)-1 means "leave unchanged" to chown.
constexpr std::int64_t kLargestId =
    static_cast<std::int64_t>(std::numeric_limits<uid_t>::max()) - 1;

// Translates libarchive's tag numbers into those of libacl. Tags without a POSIX counterpart
// become ACL_UNDEFINED_TAG, which read() skips.
int aclTag(int tag) {
    switch (tag) {
    case ARCHIVE_ENTRY_ACL_USER_OBJ:
        return ACL_USER_OBJ;
    case ARCHIVE_ENTRY_ACL_USER:
        return ACL_USER;
    case ARCHIVE_ENTRY_ACL_GROUP_OBJ:
        return ACL_GROUP_OBJ;
    case ARCHIVE_ENTRY_ACL_GROUP:
        return ACL_GROUP;
    case ARCHIVE_ENTRY_ACL_MASK:
        return ACL_MASK;
    case ARCHIVE_ENTRY_ACL_OTHER:
        return ACL_OTHER;
    default:
        return ACL_UNDEFINED_TAG;
    }
}

} // namespace

// In the archive's form the fraction of a negative time counts away from zero, while in a timespec
// it counts forward from the second. So -2.3 s arrives as -2 and 300000000 and becomes -3 and
// 700000000, since -3 + 0.7 is -2.3.
timespec XRWTreeMetadataApplier::fromArchive(std::int64_t seconds, long nanoseconds) {
    if (seconds < 0 && nanoseconds > 0) {
        return {static_cast<time_t>(seconds - 1), 1000000000L - nanoseconds};
    }
    return {static_cast<time_t>(seconds), nanoseconds};
}

void XRWTreeMetadataApplier::toArchive(const timespec& time, std::int64_t& seconds,
                                       long& nanoseconds) {
    seconds = time.tv_sec;
    nanoseconds = time.tv_nsec;
    // The reverse of fromArchive(): -3 and 700000000 become -2 and 300000000. A tv_sec of -1 is
    // left alone because adding 1 would give 0, which has no sign to show that the time is
    // negative.
    if (time.tv_sec < -1 && time.tv_nsec > 0) {
        seconds = time.tv_sec + 1;
        nanoseconds = 1000000000L - time.tv_nsec;
    }
}

// The flags work separately: `root` allows owners to be set, `privileged` allows set-ID bits and
// security.* attributes, and `numericOwner` turns off the lookup of names so that the archive's
// numbers count.
XRWTreeMetadataApplier::XRWTreeMetadataApplier(bool root, bool privileged, bool numericOwner)
    : m_root(root)
    , m_privileged(privileged)
    , m_numericOwner(numericOwner) {}

// Finds the local number for a user or group name. On false `id` is left as it was, so a caller
// can put the archive's number there first and keep it when the name is unknown here.
bool XRWTreeMetadataApplier::lookUp(const char* name, bool user, id_t& id) {
    if (m_numericOwner || name == nullptr || *name == '\0') {
        return false;
    }
    auto& cache = user ? m_users : m_groups;
    const auto found = cache.find(name);
    if (found != cache.end()) {
        id = found->second;
        return true;
    }
    // Room for the strings of the record. A record that does not fit makes the call fail with
    // ERANGE, which counts as an unknown name like other errors.
    std::vector<char> buffer(16384);
    bool known = false;
    if (user) {
        passwd entry{};
        passwd* result = nullptr;
        if (::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &result) == 0 &&
            result != nullptr) {
            id = result->pw_uid;
            known = true;
        }
    } else {
        ::group entry{};
        ::group* result = nullptr;
        if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &result) == 0 &&
            result != nullptr) {
            id = result->gr_gid;
            known = true;
        }
    }
    // Only names that were found are remembered; an unknown one is looked up again each time it
    // occurs.
    if (known) {
        cache.emplace(name, id);
    }
    return known;
}

XRWTreeEntryMetadata XRWTreeMetadataApplier::read(archive_entry* item, const std::string& name,
                                                  std::vector<std::string>& warnings) {
    XRWTreeEntryMetadata metadata;
    metadata.type = archive_entry_filetype(item);
    metadata.mode = archive_entry_perm(item) & 07777;
    // Owners are worked out only for root, since apply() sets them only then; other users get no
    // warning about numbers they could not use.
    if (m_root) {
        id_t user = 0;
        id_t group = 0;
        const std::int64_t userNumber = archive_entry_uid(item);
        const std::int64_t groupNumber = archive_entry_gid(item);
        const bool userKnown = lookUp(archive_entry_uname(item), true, user);
        const bool groupKnown = lookUp(archive_entry_gname(item), false, group);
        // A known name makes the archive's number irrelevant. Otherwise it must lie between 0 and
        // kLargestId: with a 32-bit uid_t, 4294967294 fits, while 4294967295 would tell chown to
        // change nothing.
        const bool userFits = userKnown || (userNumber >= 0 && userNumber <= kLargestId);
        const bool groupFits = groupKnown || (groupNumber >= 0 && groupNumber <= kLargestId);
        metadata.ownerValid = userFits && groupFits;
        // The cast can wrap a number that is out of range, but ownerValid is then false and
        // apply() does not use the result.
        metadata.user = userKnown ? user : static_cast<uid_t>(userNumber);
        metadata.group = groupKnown ? group : static_cast<gid_t>(groupNumber);
        if (!metadata.ownerValid) {
            warn(warnings, name,
                 "owner not restored: the archive's number " +
                     std::to_string(userFits ? groupNumber : userNumber) +
                     " is out of the range of this system's " + (userFits ? "group" : "user") +
                     " numbers");
        }
    }
    // A separate flag is needed because 0 is a real time, the epoch, and cannot stand for "not
    // given".
    metadata.mtimeSet = archive_entry_mtime_is_set(item) != 0;
    if (metadata.mtimeSet) {
        metadata.mtime = fromArchive(archive_entry_mtime(item), archive_entry_mtime_nsec(item));
    }
    metadata.atimeSet = archive_entry_atime_is_set(item) != 0;
    if (metadata.atimeSet) {
        metadata.atime = fromArchive(archive_entry_atime(item), archive_entry_atime_nsec(item));
    }

    std::unique_ptr<XRWTreeEntryMetadata::Extra> extra(new XRWTreeEntryMetadata::Extra);
    bool securityLeftOut = false;
    // The reset call returns the number of attributes and also rewinds the iterator, which the
    // loop below needs to start from the first one.
    if (archive_entry_xattr_reset(item) > 0) {
        const char* key = nullptr;
        const void* value = nullptr;
        size_t size = 0;
        while (archive_entry_xattr_next(item, &key, &value, &size) == ARCHIVE_OK) {
            if (key == nullptr) {
                continue;
            }
            // File capabilities give what a set-user-ID bit gives, and the other security
            // labels decide what a program may do: the same rule as for those bits.
            if (std::strncmp(key, "security.", 9) == 0 && !m_privileged) {
                // Only noted here, so an entry with several such attributes gives one warning and
                // not one for each.
                securityLeftOut = true;
                continue;
            }
            // Values may hold any bytes, zero bytes included, so the string is built from the
            // explicit size. It is a copy, because the pointers belong to the archive entry.
            extra->attributes.emplace_back(key, std::string(static_cast<const char*>(value), size));
        }
    }
    if (securityLeftOut) {
        warn(warnings, name,
             "security.* extended attributes (file capabilities, security labels) not "
             "restored: only root restores them, and only with special=yes");
    }
    for (const int kind : {ARCHIVE_ENTRY_ACL_TYPE_ACCESS, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT}) {
        if (archive_entry_acl_reset(item, kind) <= 0) {
            continue;
        }
        auto& entries = kind == ARCHIVE_ENTRY_ACL_TYPE_ACCESS ? extra->access : extra->defaults;
        int type = 0;
        int permissions = 0;
        int tag = 0;
        int qualifier = 0;
        const char* qualifierName = nullptr;
        while (archive_entry_acl_next(item, kind, &type, &permissions, &tag, &qualifier,
                                      &qualifierName) == ARCHIVE_OK) {
            XRWTreeEntryMetadata::AclEntry entry;
            entry.tag = aclTag(tag);
            if (entry.tag == ACL_UNDEFINED_TAG) {
                continue;
            }
            entry.qualifier = static_cast<id_t>(qualifier);
            if (entry.tag == ACL_USER || entry.tag == ACL_GROUP) {
                // The result can be ignored: the archive's number is already in place and is
                // replaced only if the name is known here. A user stored as 1000 whose name has
                // the local number 1005 ends up as 1005.
                lookUp(qualifierName, entry.tag == ACL_USER, entry.qualifier);
            }
            entry.perms = ((permissions & ARCHIVE_ENTRY_ACL_READ) ? ACL_READ : 0u) |
                          ((permissions & ARCHIVE_ENTRY_ACL_WRITE) ? ACL_WRITE : 0u) |
                          ((permissions & ARCHIVE_ENTRY_ACL_EXECUTE) ? ACL_EXECUTE : 0u);
            entries.push_back(entry);
        }
    }
    // The extra part is attached only when it holds something, so entries without attributes or
    // ACLs keep a null pointer, which apply() tests.
    if (!extra->attributes.empty() || !extra->access.empty() || !extra->defaults.empty()) {
        metadata.extra = std::move(extra);
    }
    return metadata;
}

// Builds a libacl list from the entries and sets it as the access or the default ACL. Failure to
// set it gives a warning with the system's reason.
void XRWTreeMetadataApplier::applyAcl(const std::vector<XRWTreeEntryMetadata::AclEntry>& entries,
                                      bool defaults, int descriptor, bool pathOnly,
                                      const std::string& name, std::vector<std::string>& warnings) {
    bool extended = false;
    for (const auto& entry : entries) {
        // Named users, named groups and a mask are what permission bits cannot express. A list of
        // only owner, group and other is thus skipped as an access ACL but still set as a default
        // ACL.
        extended =
            extended || entry.tag == ACL_USER || entry.tag == ACL_GROUP || entry.tag == ACL_MASK;
    }
    // An access ACL of the three base entries says no more than the permission bits.
    if (entries.empty() || (!defaults && !extended)) {
        return;
    }
    acl_t list = ::acl_init(static_cast<int>(entries.size()));
    if (list == nullptr) {
        warn(warnings, name, "ACL not restored: out of memory");
        return;
    }
    for (const auto& entry : entries) {
        acl_entry_t made;
        // Takes the address of the list because libacl may reallocate it while adding an entry.
        if (::acl_create_entry(&list, &made) != 0) {
            continue;
        }
        ::acl_set_tag_type(made, static_cast<acl_tag_t>(entry.tag));
        // Only named users and groups carry a number; the other tags take no qualifier.
        if (entry.tag == ACL_USER || entry.tag == ACL_GROUP) {
            id_t id = entry.qualifier;
            ::acl_set_qualifier(made, &id);
        }
        acl_permset_t set;
        ::acl_get_permset(made, &set);
        ::acl_clear_perms(set);
        for (const acl_perm_t perm : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
            if ((entry.perms & perm) != 0) {
                ::acl_add_perm(set, perm);
            }
        }
        ::acl_set_permset(made, set);
    }
    int result = 0;
    // acl_set_fd sets access ACLs only and needs a descriptor that is open for real use. Default
    // ACLs and O_PATH descriptors therefore go through the /proc path.
    if (defaults || pathOnly) {
        result = ::acl_set_file(procPath(descriptor).c_str(),
                                defaults ? ACL_TYPE_DEFAULT : ACL_TYPE_ACCESS, list);
    } else {
        result = ::acl_set_fd(descriptor, list);
    }
    if (result != 0) {
        warn(warnings, name,
             std::string(defaults ? "default" : "access") +
                 " ACL not restored: " + std::strerror(errno));
    }
    ::acl_free(list);
}

// The order matters: changing the owner can clear set-ID bits and file capabilities, so the mode
// and attributes come after it, and chmod alters the mask of an extended ACL, so ACLs follow the
// mode. With `pathOnly` the descriptor allows no direct changes, and each step uses a form that
// works by path or with AT_EMPTY_PATH.
void XRWTreeMetadataApplier::apply(const XRWTreeEntryMetadata& metadata, int descriptor,
                                   bool pathOnly, const std::string& name,
                                   std::vector<std::string>& warnings) {
    const bool link = metadata.type == AE_IFLNK;
    const std::string path = procPath(descriptor);
    if (m_root && metadata.ownerValid) {
        const int result =
            pathOnly ? ::fchownat(descriptor, "", metadata.user, metadata.group, AT_EMPTY_PATH)
                     : ::fchown(descriptor, metadata.user, metadata.group);
        if (result != 0) {
            warn(warnings, name, std::string("owner not restored: ") + std::strerror(errno));
        }
    }
    // Links are left out because Linux gives a symbolic link no permission bits of its own to set.
    if (!link) {
        mode_t mode = metadata.mode;
        // On a directory the set-group-ID bit only makes new entries inherit the group, so it is
        // kept. Without privilege a file of mode 06755 becomes 0755, while a directory of mode
        // 02775 stays as it is.
        const mode_t special = metadata.type == AE_IFDIR ? S_ISUID : (S_ISUID | S_ISGID);
        if ((mode & special) != 0 && !m_privileged) {
            mode &= ~special;
            warn(warnings, name, "set-user-ID and set-group-ID bits not restored");
        }
        const int result = pathOnly ? ::chmod(path.c_str(), mode) : ::fchmod(descriptor, mode);
        if (result != 0) {
            warn(warnings, name, std::string("permissions not restored: ") + std::strerror(errno));
        }
    }
    if (metadata.extra) {
        for (const auto& attribute : metadata.extra->attributes) {
            const char* key = attribute.first.c_str();
            const std::string& value = attribute.second;
            // The flags value 0 creates the attribute or replaces one that already exists.
            const int result = pathOnly
                                   ? ::setxattr(path.c_str(), key, value.data(), value.size(), 0)
                                   : ::fsetxattr(descriptor, key, value.data(), value.size(), 0);
            if (result != 0) {
                warn(warnings, name,
                     "extended attribute " + XRWTreeEntryName::display(attribute.first) +
                         " not restored: " + std::strerror(errno));
            }
        }
        if (!link) {
            applyAcl(metadata.extra->access, false, descriptor, pathOnly, name, warnings);
            // Only directories can have a default ACL, which is what new entries in them inherit.
            if (metadata.type == AE_IFDIR) {
                applyAcl(metadata.extra->defaults, true, descriptor, pathOnly, name, warnings);
            }
        }
    }
    if (metadata.mtimeSet) {
        timespec times[2];
        times[0].tv_sec = 0;
        // Both times are passed in one call, so UTIME_OMIT keeps the file's access time when the
        // archive gives none; tv_sec is ignored in that case.
        times[0].tv_nsec = UTIME_OMIT;
        if (metadata.atimeSet) {
            times[0] = metadata.atime;
        }
        times[1] = metadata.mtime;
        const int result = pathOnly ? ::utimensat(descriptor, "", times, AT_EMPTY_PATH)
                                    : ::futimens(descriptor, times);
        if (result != 0) {
            warn(warnings, name, std::string("times not restored: ") + std::strerror(errno));
        }
    }
}

} // namespace XRW
