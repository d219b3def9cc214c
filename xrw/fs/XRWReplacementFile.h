// SPDX-License-Identifier: Apache-2.0
// A destination file written beside its final path and put in place only when all of it was
// written, so that a failed or interrupted write never changes what the path held before.
#pragma once

#include "xrw/fs/XRWFileAttributes.h"
#include "xrw/fs/XRWSplicePipe.h"
#include "xrw/fs/XRWStagingName.h"
#include "xrw/runtime/XRWCancellation.h"
#include "xrw/runtime/XRWDescriptor.h"
#include "xrw/runtime/XRWExport.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace XRW {

// open(path, options) decides how the path is written, all relative to a descriptor of the
// directory that holds it, opened once, so nothing can swap a path component between a check
// and the final rename:
//  - "-": standard output, written as it is and never closed (StandardOutput);
//  - a path that does not exist, or names a regular file: a temporary file in the same
//    directory, linked or renamed over the name by commit(), gone after discard()
//    (Replacement). Where the file system supports it the temporary is an unnamed O_TMPFILE
//    file, so that nothing is left even when the process is killed; elsewhere it is the
//    hidden name ".NAME.xrw-XXXXXX" (six random characters), created with O_EXCL and kept in
//    XRWCleanupRegistry until commit() or discard();
//  - with m_inPlace, an existing regular file: truncated at the first write, written where it is
//    (keeps its inode, hard links and attributes; not atomic: a failure leaves it partly
//    written) (InPlace);
//  - an existing device, FIFO or socket: written in place, never renamed over (InPlace).
//
// A symbolic link as the last component is followed by the kernel (so its rules, such as
// fs.protected_symlinks, apply as they do to any open), and the file it names is written, in
// that file's own directory; a link that names nothing is refused, as cp refuses it.
// A destination that is the source (same device and inode, by any path or hard link) is
// refused with EINVAL, and an existing file the caller cannot open for writing is refused
// with that open's error, as cp refuses it.
//
// Attributes: a new file gets the source's permission bits, less the umask (or the
// directory's default ACL); a replaced file keeps its own mode (set-ID bits included), owner
// and group where the caller may set them, ACLs and other extended attributes; with
// m_preserveSource the source's mode, ownership, timestamps and extended attributes are set
// instead (cp -p). The hard links of a replaced file keep the old content (a rename makes a
// new inode): m_inPlace keeps them.
//
// Sparse writing: write() appends, writeAt() writes at an offset, hole() extends the file by
// seeking (a regular file gets a hole; zeros are written only where holes cannot exist:
// pipes, devices, a standard output that is not a regular file). With m_zeroRunsAsHoles,
// every run of zeros that covers whole aligned blocks of the file system becomes a hole.
//
// Every int result is 0, or an errno value with the reason (the path and the system error) in
// the agent's error text. After a failed commit() the temporary is already gone. The
// destructor discards what was not committed. Not copyable; one thread at a time.
class XRW_KIT_API XRWReplacementFile {
public:
    enum Mode { Closed, StandardOutput, Replacement, InPlace };

    struct Options {
        // The source's attributes (XRWFileAttributes::read of its descriptor, or received
        // from the source's host): its permission bits for a new file, its identity for the
        // self-copy refusal, everything for m_preserveSource. Without them a new file gets
        // 0666 less the umask.
        XRWFileAttributes m_source;
        bool m_preserveSource = false;
        bool m_inPlace = false;
        bool m_zeroRunsAsHoles = false;
        // Writes through a named temporary even where O_TMPFILE works.
        bool m_namedTemporary = false;
        // Asks the kernel to start writing each further 8 MiB of a temporary to the disk at
        // once, so commit() waits less.
        bool m_earlyWriteback = true;
        // Leaves out the fsync of the file and its directory at commit (gives up durability).
        bool m_noSync = false;
        // Ends open()'s wait for a FIFO's reader when cancelled (open() then fails with the
        // token's code and text); null: waits as open(2) does. Must outlive open().
        const XRWCancellation* m_cancellation = nullptr;
    };

    XRWReplacementFile();
    ~XRWReplacementFile();
    XRWReplacementFile(const XRWReplacementFile&) = delete;
    XRWReplacementFile& operator=(const XRWReplacementFile&) = delete;

    // Prepares `path` for writing; the file must be Closed (new, committed or discarded).
    int open(const std::string& path, const Options& options);
    int open(const std::string& path) { return open(path, Options()); }

    // Gives the source's attributes once they are known after open() (e.g. from the stream
    // of another host), replacing Options::m_source: refused with EINVAL, changing nothing,
    // when the source is the destination itself. Call before anything is written.
    int setSource(const XRWFileAttributes& source);

    // Writes all `size` bytes at the end of what was written so far.
    int write(const void* data, std::size_t size);
    // Writes all `size` bytes at `offset` (a seekable destination only; ESPIPE otherwise).
    int writeAt(std::uint64_t offset, const void* data, std::size_t size);
    // Adds `length` bytes of zeros at the end: a hole where the destination can hold one.
    int hole(std::uint64_t length);
    // Copies `sourceFd` from its start to its end of file to the end of what was written,
    // with XRWExtentCopy where this destination can take it (Replacement, or InPlace regular
    // file, with nothing written yet), and read/write otherwise. `progress` and `cancelled`
    // may be empty.
    int copyFrom(int sourceFd, std::function<void(std::uint64_t, std::uint64_t)> progress,
                 std::function<bool()> cancelled);

    // Whether receiveFrom() moves bytes in the kernel here: the destination is a regular file
    // (a temporary, a file written in place, or a standard output that is one and is not in
    // append mode), runs of zeros are not turned into holes (that needs the bytes), and no
    // earlier receiveFrom() found the kernel refusing it.
    bool canReceiveInKernel() const;
    // Moves up to `length` bytes read from `input` (a socket or pipe) to the end of what was
    // written, in the kernel (XRWSplicePipe: socket -> pipe -> file; the pipe pair is kept
    // until commit() or discard() closes it), as write() would put them. `result` says how
    // many bytes were written and whether `input` ended or failed first. When the kernel
    // refuses the splice (result.unsupported), the bytes already taken from `input` are
    // written with write(), canReceiveInKernel() is false from then on, and the caller goes
    // on with write(). Returns 0, or an errno value with the reason in the agent's error
    // text when writing the destination failed (ENOSPC, EIO, ...); EINVAL, writing nothing,
    // unless canReceiveInKernel().
    int receiveFrom(int input, std::uint64_t length, XRWSplicePipe::Result& result);

    // Puts what was written on the disk (fsync); a no-op for StandardOutput and non-files.
    int sync();
    // Whether readBack() can read what was written (a temporary or a regular file written in
    // place; not standard output, a device or a FIFO).
    bool canReadBack() const;
    // Feeds what the file now holds, from its first byte, to `consume`, in order. EINVAL
    // unless canReadBack().
    int readBack(const std::function<void(const void*, std::size_t)>& consume);
    // Makes the written bytes the content of the path: for Replacement sets the attributes,
    // syncs, links or renames the temporary over the name and syncs the directory; for
    // InPlace extends a final hole, syncs a regular file and closes it. The file is Closed
    // afterwards, whatever the result.
    int commit();
    // Closes the file and removes the temporary; the path keeps what it held before.
    void discard();

    Mode mode() const { return m_mode; }
    // The destination's size so far (its end of data and holes).
    std::uint64_t size() const { return m_size; }
    // The path given to open(); the name written in its directory (a link's final target);
    // the temporary's name ("" for an unnamed one and outside Replacement).
    const std::string& path() const { return m_path; }
    const std::string& targetName() const { return m_targetName; }
    const std::string& temporaryName() const { return m_temporaryName; }
    // Whether the temporary is an unnamed O_TMPFILE file.
    bool unnamedTemporary() const { return m_mode == Replacement && m_temporaryName.empty(); }
    // The descriptor written to (-1 when Closed). Writing through it bypasses size().
    int descriptor() const { return m_fd; }

    // The names in `directoryFd` of named temporaries of the file `name` (".NAME.xrw-XXXXXX"),
    // sorted: left by a writer that was killed where unnamed temporaries are not supported, or
    // in use by one that runs now (so never removed on a guess). open() logs them at level 2.
    // None when the directory cannot be read.
    static std::vector<std::string> leftoverTemporaries(int directoryFd, const std::string& name);

    // The marker in a named temporary (see XRWStagingName).
    static const char* temporaryMarker() { return XRWStagingName::marker(); }

private:
    // Every member as open() finds it, for `path` with `options`.
    void reset(const std::string& path, const Options& options);
    int openStandardOutput();
    int openTarget();
    // For a target that is a symbolic link: `status` becomes the file it reaches, and for a
    // regular file the directory and name where it really is (findLinkEnd) are taken.
    int followLink(struct stat& status);
    int findLinkEnd(const struct stat& status);
    // Opens the existing target `status` describes: in place, or read for a replacement.
    int openExisting(const struct stat& status);
    // At commit: the attributes the result gets (the source's, the replaced file's, or new
    // permissions), and a name for an unnamed temporary (the final one when it is free).
    int applyFinalAttributes();
    int nameUnnamed();
    // Truncates a file written in place before its first change.
    int beginChange();
    int createTemporary(bool replacing);
    int writeAll(const char* data, std::size_t size, std::uint64_t offset);
    int writeZeros(std::uint64_t length);
    int commitReplacement();
    void startWriteback();
    int fail(int error, const char* what);
    int temporaryFailure(int error, const std::string& directory);
    void mentionLeftovers();

    Mode m_mode;
    int m_fd;
    XRWDescriptor m_ownedFd;
    XRWDescriptor m_directory;
    Options m_options;
    XRWFileAttributes m_replaced; // the attributes of the file a Replacement replaces
    bool m_replacing;
    bool m_holesAllowed;
    bool m_seekable;
    bool m_synced;
    bool m_truncatePending;
    mode_t m_creationPermissions; // what the kernel grants a new file here (umask, default ACL)
    std::uint64_t m_destinationDevice; // the existing destination's identity (0: none)
    std::uint64_t m_destinationInode;
    std::uint64_t m_size;  // end of data and holes
    std::uint64_t m_start; // the offset of byte 0 (standard output's offset at open)
    std::uint64_t m_writebackFrom;
    std::uint64_t m_blockSize;
    std::string m_path;
    std::string m_targetName;
    std::string m_directoryPath; // for messages: the directory as the caller named it
    std::string m_temporaryName;
    int m_registryId;
    XRWSplicePipe m_splice;
    bool m_spliceRefused = false;
};

} // namespace XRW
