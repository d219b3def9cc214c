// SPDX-License-Identifier: Apache-2.0
// A directory built beside its final path and renamed into place only when all of it was
// written, removed with everything in it when the work fails.
#pragma once

#include "xrw/runtime/XRWDescriptor.h"
#include "xrw/runtime/XRWExport.h"

#include <string>
#include <sys/types.h>

namespace XRW {

// open(path) makes ".NAME.xrw-XXXXXX" in the directory holding `path` (mkdtemp's rules,
// relative to a descriptor of that directory opened once) and registers it in
// XRWCleanupRegistry; the caller fills it through descriptor() (openat and friends) or
// stagingName(). commit() renames it over `path`: with RENAME_NOREPLACE when `path` must not
// exist, and with m_replaceEmpty also over an existing empty directory (which a rename may
// replace). discard() removes the staging directory and everything in it by descriptors,
// never following a symbolic link, so a link planted inside cannot redirect the removal.
// The destructor discards what was not committed.
//
// Every int result is 0, or an errno value with the reason in the agent's error text
// (EEXIST: `path` exists and may not be replaced; ENOTEMPTY: it is a directory that is not
// empty). Not copyable; one thread at a time.
class XRW_KIT_API XRWStagingDirectory {
public:
    struct Options {
        bool m_replaceEmpty = false; // commit() may replace an existing empty directory
        mode_t m_mode = 0777;        // the final directory's permission bits, less the umask
        bool m_noSync = false;       // leaves out the fsync of the directories at commit
    };

    XRWStagingDirectory();
    ~XRWStagingDirectory();
    XRWStagingDirectory(const XRWStagingDirectory&) = delete;
    XRWStagingDirectory& operator=(const XRWStagingDirectory&) = delete;

    int open(const std::string& path, const Options& options);
    int open(const std::string& path) { return open(path, Options()); }
    int commit();
    void discard();

    bool isOpen() const { return m_staging.valid(); }
    // The staging directory (O_DIRECTORY descriptor) and its name in the parent.
    int descriptor() const { return m_staging.get(); }
    int parentDescriptor() const { return m_parent.get(); }
    const std::string& stagingName() const { return m_stagingName; }
    const std::string& path() const { return m_path; }

private:
    // Makes the staging directory beside the final name in the open parent, registered for
    // removal before it exists.
    int makeStaging();
    int fail(int error, const char* what);

    XRWDescriptor m_parent;
    XRWDescriptor m_staging;
    Options m_options;
    std::string m_path;
    std::string m_name;
    std::string m_stagingName;
    int m_registryId;
};

} // namespace XRW
