// SPDX-License-Identifier: Apache-2.0
// A destination file that is written beside its final path and moved into place only when
// all of it was written, so that a failed write never changes what the path held before.
#pragma once

#include "modules/file/XRWFileHaulExport.h"
#include "modules/file/XRWSha256.h"

#include <cstddef>
#include <string>
#include <sys/types.h>

namespace XRW {

// open(path) chooses how the path is written:
//  - "-": standard output, written as it is and never closed (StandardOutput);
//  - a path that does not exist yet, or names a regular file: a new temporary file in the
//    same directory (".NAME.xrw-XXXXXX", created with O_EXCL, mode 0666 & ~umask for a new
//    file, the permission bits of the file it replaces otherwise), renamed over the path by
//    commit() and removed by discard() (Replacement). A symbolic link is followed, so the
//    file it names is replaced and the link stays;
//  - an existing device, FIFO or socket: written in place, since it cannot be replaced
//    (InPlace).
// Every int result is 0, or an errno value with the reason (the path and the system error)
// in the agent's error text. After a failed commit() the temporary file is already gone.
// The destructor discards what was not committed. Not copyable; one thread at a time.
class XRW_FILEHAUL_API XRWReplacementFile {
public:
    enum Mode { Closed, StandardOutput, Replacement, InPlace };

    XRWReplacementFile();
    ~XRWReplacementFile();
    XRWReplacementFile(const XRWReplacementFile&) = delete;
    XRWReplacementFile& operator=(const XRWReplacementFile&) = delete;

    // Prepares `path` for writing; the file must be Closed (new, committed or discarded).
    int open(const std::string& path);
    // Writes all `size` bytes. For a temporary file the kernel is also asked to start
    // putting each further 8 MiB on the disk at once, so that commit() waits less.
    int write(const void* data, std::size_t size);
    // Puts what was written on the disk (fsync); does nothing unless the mode is Replacement.
    int sync();
    // Feeds what the temporary file now holds, from its first byte, to `digest`. Replacement
    // only (EINVAL otherwise).
    int readBack(XRWSha256& digest);
    // Makes the written bytes the content of the path: for Replacement syncs, closes and
    // renames the temporary file over the path and syncs the directory; for InPlace closes
    // the file. The file is Closed afterwards, whatever the result.
    int commit();
    // Closes the file and removes the temporary one; the path keeps what it held before.
    void discard();

    Mode mode() const { return m_mode; }
    // The path given to open(), the file that is replaced (the link's target for a symbolic
    // link) and the temporary file (empty unless the mode is Replacement).
    const std::string& path() const { return m_path; }
    const std::string& targetPath() const { return m_targetPath; }
    const std::string& temporaryPath() const { return m_temporaryPath; }

    // Removes the temporary file of every XRWReplacementFile of this process that is still
    // open. Uses only async-signal-safe calls: for a program's handler of a signal that ends
    // the process (the objects are left as they are). Up to 16 files are tracked.
    static void removeTemporaryFilesNow() noexcept;

private:
    int createTemporary(bool replacing, mode_t mode);
    int closeDescriptor();
    // Asks the kernel to start writing the bytes of the temporary file that are not yet on
    // their way to the disk, once there are enough of them.
    void startWriteback();

    Mode m_mode;
    int m_fd;
    bool m_synced;
    // Bytes written since open(), and the first of them whose writing to the disk was not
    // yet started.
    off_t m_written;
    off_t m_writebackFrom;
    std::string m_path;
    std::string m_targetPath;
    std::string m_temporaryPath;
    int m_trackedSlot;
};

} // namespace XRW
