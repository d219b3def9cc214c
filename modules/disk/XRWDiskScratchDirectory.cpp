// SPDX-License-Identifier: Apache-2.0
#include "modules/disk/XRWDiskScratchDirectory.h"

#include "xrw/fs/XRWCleanupRegistry.h"
#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace XRW {

namespace {

// Room left below the directory for a socket's name within sun_path (108 bytes).
const std::size_t longestParent = 80;

} // namespace

XRWDiskScratchDirectory::~XRWDiskScratchDirectory() {
    remove();
}

// Removes an earlier directory first, so an object owns at most one. Only an absolute TMPDIR is
// used; an unset, empty or relative one gives /tmp.
XRWStatus XRWDiskScratchDirectory::create() {
    remove();
    const char* tmpdir = std::getenv("TMPDIR");
    std::string parent = tmpdir && *tmpdir == '/' ? tmpdir : "/tmp";
    while (parent.size() > 1 && parent.back() == '/') {
        parent.pop_back();
    }
    // A parent of 80 characters plus 16 for the directory and 9 for "/nbd.sock" makes 105, which
    // with the final null still fits in 108.
    if (parent.size() > longestParent) {
        parent = "/tmp";
    }
    std::string pattern = parent + "/xrw-disk-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkdtemp makes it 0700 whatever the umask allows.
    if (::mkdtemp(name.data()) == nullptr) {
        return XRWStatus::failure(errno, "cannot make a private directory under " + parent + ": " +
                                             std::strerror(errno));
    }
    m_path = name.data();
    // For "/tmp/xrw-disk-ab12cd" the parent has 4 characters, so the name starts at 5:
    // "xrw-disk-ab12cd".
    m_name = m_path.substr(parent.size() + 1);
    m_parent.reset(retryOnInterrupt(
        [&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (m_parent.valid()) {
        m_registryId = XRWCleanupRegistry::add(m_parent.get(), m_name.c_str(),
                                               XRWCleanupRegistry::Kind::Directory);
    }
    return XRWStatus();
}

// Does nothing when no directory is held, so repeated calls are fine. Without a parent descriptor
// it falls back to rmdir, which removes only an empty directory.
void XRWDiskScratchDirectory::remove() {
    if (m_path.empty()) {
        return;
    }
    if (m_parent.valid()) {
        XRWCleanupRegistry::removeTree(m_parent.get(), m_name.c_str());
    } else {
        ::rmdir(m_path.c_str());
    }
    // The registry entry is dropped only after the removal, so the directory stays registered
    // while it is being deleted.
    XRWCleanupRegistry::forget(m_registryId);
    m_registryId = -1;
    m_parent.reset();
    m_path.clear();
    m_name.clear();
}

} // namespace XRW
