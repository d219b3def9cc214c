// SPDX-License-Identifier: Apache-2.0
#include "xrw/fs/XRWStagingDirectory.h"

#include "xrw/fs/XRWStagingName.h"

#include "xrw/fs/XRWCleanupRegistry.h"
#include "xrw/fs/XRWReplacementFile.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace XRW {

namespace {} // namespace

// Fills a directory under a temporary name beside its final path, then renames it there, so the
// final path never shows a half-written result. open() holds the parent directory as a descriptor
// and makeStaging() creates the temporary inside it; commit() and discard() address names relative
// to that descriptor. The staging descriptor doubles as the open state: both calls act only while
// it is valid and leave the object closed, ready for another open(). A failed commit() also
// discards the contents, so a retry must fill a new directory.
XRWStagingDirectory::XRWStagingDirectory()
    : m_registryId(-1) {}

XRWStagingDirectory::~XRWStagingDirectory() {
    discard();
}

int XRWStagingDirectory::fail(int error, const char* what) {
    setErrorMessage("%s '%s': %s", what, m_path.c_str(), std::strerror(error));
    return error;
}

int XRWStagingDirectory::open(const std::string& path, const Options& options) {
    if (isOpen()) {
        // Does not go through fail(), which would name m_path, still the path of the directory in
        // progress; that one stays untouched.
        setErrorMessage("cannot open '%s': '%s' is still open", path.c_str(), m_path.c_str());
        return EBUSY;
    }
    m_options = options;
    m_path = path;
    m_stagingName.clear();
    std::string trimmed = path;
    // Stops at one character so that "/" survives. "/data/out//" gives directory "/data" and name
    // "out", "out" gives "." and "out", and "/" gives an empty name, refused below.
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    std::string::size_type slash = trimmed.find_last_of('/');
    std::string directory = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : trimmed.substr(0, slash);
    m_name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (m_name.empty() || m_name == "." || m_name == ".." || m_name == "/") {
        return fail(EINVAL, "cannot make the directory");
    }
    int parent = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0 && errno == EACCES) {
        // O_PATH needs no read permission on the directory and still serves the *at calls; fsync
        // refuses such a descriptor, which commit() only logs.
        parent = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (parent < 0) {
        return fail(errno, "cannot open the directory of");
    }
    m_parent.reset(parent);
    struct stat status;
    // An early refusal before any work is done. A dangling symbolic link counts as existing, and
    // with m_replaceEmpty a directory passes even when not empty; the rename in commit() decides.
    if (::fstatat(parent, m_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        !(m_options.m_replaceEmpty && S_ISDIR(status.st_mode))) {
        m_parent.reset();
        return fail(EEXIST, "cannot make the directory");
    }
    return makeStaging();
}

int XRWStagingDirectory::makeStaging() {
    const int parent = m_parent.get();
    int error = EEXIST;
    // Only EEXIST, a name already taken, leads to another candidate; any other error ends the
    // loop.
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        std::string candidate = XRWStagingName::make(m_name);
        int id =
            XRWCleanupRegistry::add(parent, candidate.c_str(), XRWCleanupRegistry::Kind::Directory);
        // Made with the final mode, so the kernel applies the umask and any default ACL;
        // private while it is filled, given that mode again at commit.
        if (::mkdirat(parent, candidate.c_str(), m_options.m_mode & 07777) != 0) {
            error = errno;
            XRWCleanupRegistry::forget(id);
            continue;
        }
        int staging =
            ::openat(parent, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (staging < 0) {
            // Saved first, because the cleanup calls may overwrite errno.
            error = errno;
            ::unlinkat(parent, candidate.c_str(), AT_REMOVEDIR);
            XRWCleanupRegistry::forget(id);
            break;
        }
        m_staging.reset(staging);
        m_stagingName = candidate;
        m_registryId = id;
        struct stat made;
        if (::fstat(staging, &made) != 0 || ::fchmod(staging, 0700) != 0) {
            error = errno;
            discard();
            return fail(error, "cannot make the directory");
        }
        // Keeps the mode the kernel really granted: 0777 under umask 022 is stored as 0755, and
        // commit() restores that over the 0700 used while filling.
        m_options.m_mode = made.st_mode & 07777;
        return 0;
    }
    m_parent.reset();
    return fail(error, "cannot make the directory");
}

int XRWStagingDirectory::commit() {
    if (!isOpen()) {
        return fail(EBADF, "cannot commit");
    }
    // Done before the rename, so the directory never appears at its final path with the private
    // mode.
    if (::fchmod(m_staging.get(), m_options.m_mode) != 0) {
        int error = errno;
        discard();
        return fail(error, "cannot set the permissions of");
    }
    if (!m_options.m_noSync && ::fsync(m_staging.get()) != 0) {
        int error = errno;
        discard();
        return fail(error, "cannot flush to disk");
    }
    int result;
    if (m_options.m_replaceEmpty) {
        result = ::renameat(m_parent.get(), m_stagingName.c_str(), m_parent.get(), m_name.c_str());
    } else {
        result = ::renameat2(m_parent.get(), m_stagingName.c_str(), m_parent.get(), m_name.c_str(),
                             RENAME_NOREPLACE);
    }
    if (result != 0) {
        int error = errno;
        // rename may report a non-empty target as either EEXIST or ENOTEMPTY; callers get just the
        // latter.
        if (error == EEXIST && m_options.m_replaceEmpty) {
            error = ENOTEMPTY;
        }
        discard();
        return fail(error, "cannot put in place the directory");
    }
    XRWCleanupRegistry::forget(m_registryId);
    m_registryId = -1;
    m_staging.reset();
    m_stagingName.clear();
    // The rename has already taken effect, so a failure here is logged and commit() still returns
    // 0.
    if (!m_options.m_noSync && ::fsync(m_parent.get()) != 0) {
        Log.put(2, "[XRWStagingDirectory::commit] Cannot sync the directory holding '%s': %s",
                m_path.c_str(), std::strerror(errno));
    }
    m_parent.reset();
    return 0;
}

void XRWStagingDirectory::discard() {
    if (!isOpen()) {
        return;
    }
    m_staging.reset();
    int error = XRWCleanupRegistry::removeTree(m_parent.get(), m_stagingName.c_str());
    if (error != 0) {
        Log.put(2, "[XRWStagingDirectory::discard] Cannot remove all of '%s': %s",
                m_stagingName.c_str(), std::strerror(error));
    }
    // Forgotten even when the removal was incomplete; what remains stays on disk, named in the
    // log.
    XRWCleanupRegistry::forget(m_registryId);
    m_registryId = -1;
    m_stagingName.clear();
    m_parent.reset();
}

} // namespace XRW
