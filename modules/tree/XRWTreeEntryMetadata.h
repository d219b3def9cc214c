// SPDX-License-Identifier: Apache-2.0
// The metadata a restore gives an entry (owner, permissions, times, extended attributes,
// ACLs), read from the archive into a compact record and applied through a descriptor of
// the entry itself, never through a name.
#pragma once

#include "modules/tree/XRWTreeHaulExport.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

struct archive_entry;

namespace XRW {

// What one entry gets. Owners and ACL qualifiers are resolved when the record is read, so a
// record kept until the end of a run (a directory's) holds numbers only; extended
// attributes and ACLs, which few entries have, live in a separate block made only when
// present.
struct XRWTreeEntryMetadata {
    struct AclEntry {
        int tag = 0;        // ACL_USER_OBJ, ACL_USER, ... (libacl's)
        unsigned perms = 0; // ACL_READ | ACL_WRITE | ACL_EXECUTE
        id_t qualifier = 0; // for ACL_USER and ACL_GROUP
    };
    struct Extra {
        std::vector<std::pair<std::string, std::string>> attributes;
        std::vector<AclEntry> access;
        std::vector<AclEntry> defaults;
    };

    mode_t type = 0; // S_IFREG, S_IFDIR, ...
    mode_t mode = 0; // the permission bits, 07777
    uid_t user = 0;
    gid_t group = 0;
    bool ownerValid = false; // false when the archive's numbers do not fit this system
    bool mtimeSet = false;
    bool atimeSet = false;
    timespec mtime{};
    timespec atime{};
    std::unique_ptr<Extra> extra;
};

// Reads records from archive entries and applies them, under one run's rules:
// `privileged` (root who asked for special=yes) restores set-user-ID and set-group-ID bits
// and the security.* attributes (file capabilities among them), which otherwise are left
// out with a warning; `root` restores owners; `numericOwner` uses the archive's numbers
// rather than its names. One object per run; one thread.
class XRW_TREEHAUL_API XRWTreeMetadataApplier {
public:
    // A pax time before 1970 with a fraction ("-1.5" is 1.5 s before, as POSIX and GNU tar
    // read it) is seen by libarchive as the whole seconds with the fraction added (-0.5),
    // and written by it the same way. These convert between libarchive's pair and the time
    // meant. (A time less than a second before 1970, "-0.5", loses its sign in libarchive
    // and cannot be carried.)
    static timespec fromArchive(std::int64_t seconds, long nanoseconds);
    static void toArchive(const timespec& time, std::int64_t& seconds, long& nanoseconds);

    XRWTreeMetadataApplier(bool root, bool privileged, bool numericOwner);

    // The record of `item`; what the rules leave out, or cannot be kept (an owner number
    // out of range), is added to `warnings`, naming `name`.
    XRWTreeEntryMetadata read(archive_entry* item, const std::string& name,
                              std::vector<std::string>& warnings);

    // Applies `metadata` to the entry open as `descriptor`: a descriptor of a regular file or
    // directory open for reading or writing, or with `pathOnly` one opened with
    // O_PATH | O_NOFOLLOW (symbolic links, FIFOs, device nodes, which are never opened for
    // reading). Owner and times go through the descriptor itself; permission bits, extended
    // attributes and ACLs of a path-only descriptor, for which the kernel has no call taking
    // a descriptor, go through its /proc/self/fd link, which names the open entry and not a
    // name in a directory that someone may change. What is not restored is added to
    // `warnings`, naming `name`.
    void apply(const XRWTreeEntryMetadata& metadata, int descriptor, bool pathOnly,
               const std::string& name, std::vector<std::string>& warnings);

private:
    bool lookUp(const char* name, bool user, id_t& id);
    void applyAcl(const std::vector<XRWTreeEntryMetadata::AclEntry>& entries, bool defaults,
                  int descriptor, bool pathOnly, const std::string& name,
                  std::vector<std::string>& warnings);

    const bool m_root;
    const bool m_privileged;
    const bool m_numericOwner;
    std::unordered_map<std::string, id_t> m_users;
    std::unordered_map<std::string, id_t> m_groups;
};

} // namespace XRW
