// SPDX-License-Identifier: Apache-2.0
#include "xrw/fs/XRWReplacementFile.h"

#include "xrw/fs/XRWCancellableOpen.h"
#include "xrw/fs/XRWStagingName.h"
#include "xrw/fs/internal/XRWWritePiece.h"

#include "xrw/fs/XRWCleanupRegistry.h"
#include "xrw/fs/XRWExtentCopy.h"
#include "xrw/fs/XRWProcessUmask.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"
#include "xrw/runtime/XRWRetryOnInterrupt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace XRW {

namespace {

// The size of readBack()'s buffer and the most it asks for in one pread.
const std::size_t ioBlock = 1 << 20;
// A temporary asks the kernel to start writing each run of this many new bytes to the disk
// as soon as it is complete, so the disk works while the copy goes on and commit()'s fsync
// finds little left.
const std::uint64_t writebackRun = 8 << 20;
// The most symbolic links followed from the destination's name to the file it writes
// (the kernel's own limit).
const int maxLinks = 40;

// Closes what `owned` holds; close()'s errno, or 0 (close is never retried).
int closeOwned(XRWDescriptor& owned) {
    // The wrapper gives the descriptor up before close, so its own destructor has nothing left to
    // close a second time.
    int fd = owned.release();
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

// The mode counts only with O_CREAT or O_TMPFILE, so callers that open something existing leave it
// at 0. On failure the callers read errno, so nothing may come between this call and that read.
int retryOpenat(int directory, const char* name, int flags, mode_t mode = 0) {
    return retryOnInterrupt([&] { return ::openat(directory, name, flags, mode); });
}

// The directory part of `path` ("." when there is none; "/" for the root) and its last
// component ("" when the path ends in '/').
void splitPath(const std::string& path, std::string& directory, std::string& name) {
    // "a//b" gives name "b" from the slash at index 2; the search back from there for something
    // other than a slash stops at index 0, so the directory is "a". "/x" finds nothing before its
    // slash and gives "/". "dir/" gives "dir" and an empty name, which open() refuses.
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        directory = ".";
        name = path;
        return;
    }
    name = path.substr(slash + 1);
    std::string::size_type end = path.find_last_not_of('/', slash);
    directory = end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// An inode number is unique only within its device, so both must match.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Links an open unnamed file as `name` in `directory`.
int linkUnnamed(int fd, int directory, const std::string& name) {
    if (::linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0) {
        return 0;
    }
    // These errors can mean that this form of linkat is not open to the caller, so the second way
    // is tried. Others are final: EEXIST in particular must reach nameUnnamed(), which then tries
    // another name.
    if (errno != ENOENT && errno != EPERM && errno != EACCES && errno != EINVAL) {
        return errno;
    }
    // AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH; the descriptor's /proc entry does not.
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
    // The /proc entry is a symbolic link to the open file. AT_SYMLINK_FOLLOW makes linkat link
    // that file and not the entry itself.
    return ::linkat(AT_FDCWD, procPath, directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                         : errno;
}

// Comparing the block with itself shifted by one byte shows that each byte equals the next; with
// the first byte 0, all are 0. For 4 bytes it compares bytes 0-2 with bytes 1-3; for 1 byte memcmp
// gets length 0 and the first test decides.
bool allZero(const char* data, std::size_t size) {
    return size == 0 || (data[0] == 0 && std::memcmp(data, data + 1, size - 1) == 0);
}

} // namespace

// The object goes from Closed through open() to one of three modes and back to Closed by commit()
// or discard(). Meanwhile m_size is the logical end of what was written, holes included, so it can
// be ahead of the file's real size until commit() extends the file. m_start is the file offset of
// logical byte 0 and differs from 0 only for standard output.
XRWReplacementFile::XRWReplacementFile()
    : m_mode(Closed)
    , m_fd(-1)
    , m_replacing(false)
    , m_holesAllowed(false)
    , m_seekable(false)
    , m_synced(false)
    , m_truncatePending(false)
    , m_creationPermissions(0755)
    , m_destinationDevice(0)
    , m_destinationInode(0)
    , m_size(0)
    , m_start(0)
    , m_writebackFrom(0)
    , m_blockSize(4096)
    , m_registryId(-1) {}

// Without a commit() a temporary is dropped and the destination's name keeps what it had; bytes
// already written in place or to standard output stay. After commit() the mode is Closed and this
// changes nothing at the destination.
XRWReplacementFile::~XRWReplacementFile() {
    discard();
}

// The error is passed by value and returned, so a caller can write "return fail(errno, ...)" and
// keep its code even if building the message changes errno.
int XRWReplacementFile::fail(int error, const char* what) {
    setErrorMessage("%s '%s': %s", what, m_path.c_str(), std::strerror(error));
    return error;
}

std::vector<std::string> XRWReplacementFile::leftoverTemporaries(int directoryFd,
                                                                 const std::string& name) {
    std::vector<std::string> found;
    const std::string prefix = XRWStagingName::prefix(name);
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate goes
    // in and directoryFd stays open for the caller. The two share one read position, hence the
    // rewind before reading.
    int duplicate = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
    DIR* directory = duplicate < 0 ? nullptr : ::fdopendir(duplicate);
    if (directory == nullptr) {
        if (duplicate >= 0) {
            ::close(duplicate);
        }
        return found;
    }
    ::rewinddir(directory);
    while (const struct dirent* entry = ::readdir(directory)) {
        const std::string entryName = entry->d_name;
        // The name must be the prefix followed by exactly m_randomLength letters or digits.
        // Another file that merely starts with the same prefix is longer, shorter or has other
        // characters there, and is not listed.
        if (entryName.size() == prefix.size() + XRWStagingName::m_randomLength &&
            entryName.compare(0, prefix.size(), prefix) == 0 &&
            std::all_of(entryName.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                        entryName.end(), [](char c) {
                            return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                                   (c >= 'a' && c <= 'z');
                        })) {
            found.push_back(entryName);
        }
    }
    ::closedir(directory);
    // readdir gives names in no fixed order; sorting makes the result, and the example name that
    // is logged, the same from run to run.
    std::sort(found.begin(), found.end());
    return found;
}

void XRWReplacementFile::mentionLeftovers() {
    std::vector<std::string> leftovers = leftoverTemporaries(m_directory.get(), m_targetName);
    // This object's own temporary is already in the directory when this runs, so it is taken out
    // of the list. For an unnamed temporary m_temporaryName is empty and matches no entry.
    leftovers.erase(std::remove(leftovers.begin(), leftovers.end(), m_temporaryName),
                    leftovers.end());
    if (!leftovers.empty()) {
        Log.put(2,
                "[XRWReplacementFile::open] '%s' has %zu earlier temporary file(s) beside it, such "
                "as '%s': left by a writer that was killed, or in use by one that runs now; not "
                "removed",
                m_path.c_str(), leftovers.size(), leftovers.front().c_str());
    }
}

int XRWReplacementFile::temporaryFailure(int error, const std::string& directory) {
    setErrorMessage("cannot create a temporary file in '%s' for '%s': %s", directory.c_str(),
                    m_path.c_str(), std::strerror(error));
    return error;
}

int XRWReplacementFile::open(const std::string& path, const Options& options) {
    // This check comes before reset(), which would close the descriptor and clear the temporary's
    // name of the destination still being written.
    if (m_mode != Closed) {
        setErrorMessage("cannot open '%s': '%s' is still open", path.c_str(), m_path.c_str());
        return EBUSY;
    }
    // From here on fail() names the new path, since it takes it from m_path.
    reset(path, options);
    // Only the bare "-" means standard output; "./-" is split into directory "." and name "-" and
    // writes a file of that name.
    if (path == "-") {
        return openStandardOutput();
    }
    if (path.empty()) {
        setErrorMessage("no destination path given");
        return EINVAL;
    }
    std::string directory;
    splitPath(path, directory, m_targetName);
    // These names stand for a directory, and none of them could be the target of the final rename.
    if (m_targetName.empty() || m_targetName == "." || m_targetName == "..") {
        return fail(EISDIR, "cannot write");
    }
    // The directory is opened once; everything below works relative to it. A read-only
    // descriptor can be synced; a directory the caller may not read still works by O_PATH.
    int directoryFd = retryOpenat(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0 && errno == EACCES) {
        directoryFd = retryOpenat(AT_FDCWD, directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (directoryFd < 0) {
        int error = errno;
        return fail(error, error == ENOTDIR ? "cannot write" : "cannot open the directory of");
    }
    m_directoryPath = directory;
    m_directory.reset(directoryFd);
    int code = openTarget();
    // A failed open leaves the object Closed and holding no descriptor, so open() can be called
    // again without a discard().
    if (code != 0) {
        m_ownedFd.reset();
        m_directory.reset();
        m_fd = -1;
        m_mode = Closed;
    }
    return code;
}

// Leaves m_mode, m_fd, m_registryId and the splice state alone: the object is Closed here, and
// commit(), discard() or a failed open() has already put those back.
void XRWReplacementFile::reset(const std::string& path, const Options& options) {
    m_options = options;
    m_replaced = XRWFileAttributes();
    m_path = path;
    m_targetName.clear();
    m_temporaryName.clear();
    m_directory.reset();
    m_ownedFd.reset();
    m_replacing = false;
    m_holesAllowed = false;
    m_seekable = false;
    m_synced = false;
    m_truncatePending = false;
    m_creationPermissions = 0755;
    m_destinationDevice = 0;
    m_destinationInode = 0;
    m_size = 0;
    m_start = 0;
    m_writebackFrom = 0;
    m_blockSize = 4096;
}

int XRWReplacementFile::openStandardOutput() {
    struct stat status;
    if (::fstat(STDOUT_FILENO, &status) != 0) {
        setErrorMessage("cannot write to standard output: %s", std::strerror(errno));
        return EBADF;
    }
    // sameFile() is false while the source's device is 0, so a source that is not yet known passes
    // here and is checked by setSource().
    if (m_options.m_source.sameFile(status)) {
        setErrorMessage("cannot write to standard output: it is the source file");
        return EINVAL;
    }
    // A pipe, socket or FIFO has no offset and gives -1, which rules out holes below and leaves
    // m_start at 0.
    off_t position = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    // A hole can stand for zeros only in a regular file that holds nothing from here on.
    m_holesAllowed = S_ISREG(status.st_mode) && position >= 0 && status.st_size <= position &&
                     flags >= 0 && !(flags & O_APPEND);
    // With output starting at offset 100 of a 100-byte file, m_start is 100 and logical byte 0
    // lies there. writeAt() adds m_start when it looks for whole blocks, so that holes line up
    // with the file's blocks and not with the stream's start.
    m_start = position > 0 ? static_cast<std::uint64_t>(position) : 0;
    m_destinationDevice = static_cast<std::uint64_t>(status.st_dev);
    m_destinationInode = static_cast<std::uint64_t>(status.st_ino);
    m_blockSize = status.st_blksize > 0 ? static_cast<std::uint64_t>(status.st_blksize) : 4096;
    // The descriptor is borrowed: m_ownedFd stays empty, so neither commit() nor discard() closes
    // standard output. m_seekable also stays false for a regular file, because the file's own
    // offset has to move with the output.
    m_fd = STDOUT_FILENO;
    m_mode = StandardOutput;
    return 0;
}

int XRWReplacementFile::openTarget() {
    struct stat status;
    // The name itself is looked at, not what it links to. A dangling link therefore goes to
    // followLink(), which refuses it, and is not taken for a free name.
    if (::fstatat(m_directory.get(), m_targetName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            return fail(errno, "cannot write");
        }
        return createTemporary(false);
    }
    if (S_ISLNK(status.st_mode)) {
        // followLink() replaces `status` with that of the file reached, and for a regular file
        // also moves m_directory and m_targetName to it. The checks below and the later rename
        // then concern that file, and the link stays a link.
        const int code = followLink(status);
        if (code != 0) {
            return code;
        }
    }
    if (S_ISDIR(status.st_mode)) {
        return fail(EISDIR, "cannot write");
    }
    // The comparison is by device and inode, so another path or a hard link to the source is
    // caught as well as the same name.
    if (m_options.m_source.sameFile(status)) {
        setErrorMessage("'%s' is the source file itself; not copying a file onto itself",
                        m_path.c_str());
        return EINVAL;
    }
    return openExisting(status);
}

int XRWReplacementFile::followLink(struct stat& status) {
    // The kernel follows the link, with every rule it applies to this caller; then the
    // file it reached is found again by descriptor in its own directory.
    XRWDescriptor target(retryOpenat(m_directory.get(), m_targetName.c_str(), O_PATH | O_CLOEXEC));
    // O_PATH opens the file without reading or writing it, so it does not wait for the other end
    // of a FIFO and needs no permission on the file itself; openExisting() tests that later.
    if (!target.valid()) {
        if (errno == ENOENT) {
            setErrorMessage("not writing through dangling symbolic link '%s'", m_path.c_str());
            return ENOENT;
        }
        return fail(errno, "cannot follow the symbolic link");
    }
    if (::fstat(target.get(), &status) != 0) {
        return fail(errno, "cannot write");
    }
    if (S_ISDIR(status.st_mode)) {
        return fail(EISDIR, "cannot write");
    }
    // A device or FIFO is written directly, so it needs no directory for a temporary. It keeps the
    // link's own name, which openExisting() then opens without O_NOFOLLOW.
    return S_ISREG(status.st_mode) ? findLinkEnd(status) : 0;
}

// Walks the links by hand to learn the directory and name of the last one's target, so the
// temporary is made beside the real file. With "out" naming "../data/cur" and "cur" naming "v1",
// hop 0 opens "../data" and finds "cur" to be a link; hop 1 opens "." from there and finds "v1", a
// file. The target becomes "v1" in that data directory.
int XRWReplacementFile::findLinkEnd(const struct stat& status) {
    // The walk uses a duplicate, so m_directory and m_targetName change only once the end is
    // found.
    XRWDescriptor directory(::fcntl(m_directory.get(), F_DUPFD_CLOEXEC, 0));
    std::string name = m_targetName;
    bool found = false;
    for (int hop = 0; hop < maxLinks && directory.valid() && !found; ++hop) {
        char text[PATH_MAX];
        ssize_t length = ::readlinkat(directory.get(), name.c_str(), text, sizeof text);
        // readlinkat adds no terminator and cuts a long text without an error. A result that fills
        // the buffer may be cut, so it counts as a failure.
        if (length < 0 || length >= static_cast<ssize_t>(sizeof text)) {
            break;
        }
        std::string linkDirectory;
        splitPath(std::string(text, static_cast<std::size_t>(length)), linkDirectory, name);
        // A relative link text is resolved from the directory that holds the link; for an absolute
        // one openat ignores that directory, which is the rule the kernel follows too.
        int next =
            retryOpenat(directory.get(), linkDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0 && errno == EACCES) {
            next = retryOpenat(directory.get(), linkDirectory.c_str(),
                               O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        directory.reset(next);
        struct stat here;
        if (!directory.valid() ||
            ::fstatat(directory.get(), name.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0) {
            break;
        }
        found = !S_ISLNK(here.st_mode);
        // `status` is the file the kernel reached. Another file at the end of this walk means that
        // a link or name changed in between, and writing there could replace the wrong file.
        if (found && !sameFile(here, status)) {
            setErrorMessage("cannot write '%s': the file its link names changed while "
                            "it was opened",
                            m_path.c_str());
            return EAGAIN;
        }
    }
    if (!found) {
        setErrorMessage("cannot write '%s': cannot find the directory of the file its "
                        "link names",
                        m_path.c_str());
        return ELOOP;
    }
    m_directory = std::move(directory);
    m_targetName = name;
    return 0;
}

int XRWReplacementFile::openExisting(const struct stat& status) {
    const bool regular = S_ISREG(status.st_mode);
    // The caller must be able to write the file itself, as when writing it in place: a
    // rename alone would need only the directory's permission. The final name is opened
    // without following (it was found as the link's end) and checked to be that file.
    int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    if (regular) {
        flags |= O_NOFOLLOW;
    }
    int fd = -1;
    if (regular && m_options.m_inPlace) {
        // Read and write access is tried first so that readBack() can work; a file the caller may
        // write but not read falls through to the write-only open below. O_WRONLY is taken out
        // first because access modes are values, not bits to be combined.
        fd = retryOpenat(m_directory.get(), m_targetName.c_str(), (flags & ~O_WRONLY) | O_RDWR);
    }
    if (fd < 0) {
        // Opening a FIFO for writing waits until it has a reader, so anything but a regular file
        // is opened with the caller's cancellation.
        fd = regular ? retryOpenat(m_directory.get(), m_targetName.c_str(), flags)
                     : openatCancellable(m_directory.get(), m_targetName.c_str(), flags,
                                         m_options.m_cancellation);
    }
    if (fd < 0) {
        int error = errno;
        // A cancellation has its own code and text, which say more than ECANCELED and are passed
        // on in its place.
        if (error == ECANCELED && m_options.m_cancellation != nullptr &&
            m_options.m_cancellation->isCancelled()) {
            setErrorMessage("%s", m_options.m_cancellation->text().c_str());
            return m_options.m_cancellation->code();
        }
        if (!regular) {
            return fail(error, "cannot open");
        }
        setErrorMessage("cannot open '%s' for writing: %s", m_path.c_str(), std::strerror(error));
        return error;
    }
    XRWDescriptor opened(fd);
    struct stat now;
    if (::fstat(fd, &now) != 0) {
        return fail(errno, "cannot write");
    }
    // The name may have come to mean another file since `status` was taken. Going on would read
    // the attributes of, or write into, a file that passed none of the earlier checks.
    if (!sameFile(now, status)) {
        setErrorMessage("cannot write '%s': it changed while it was opened", m_path.c_str());
        return EAGAIN;
    }
    m_blockSize = now.st_blksize > 0 ? static_cast<std::uint64_t>(now.st_blksize) : 4096;
    m_destinationDevice = static_cast<std::uint64_t>(now.st_dev);
    m_destinationInode = static_cast<std::uint64_t>(now.st_ino);
    // A device or FIFO has to be written itself, since a rename would put a plain file in its
    // place. In-place writing takes the same path by choice, and only a regular file is truncated,
    // seekable and open to holes.
    if (!regular || m_options.m_inPlace) {
        // Truncated only when the first byte changes, so a refusal of the source by
        // setSource() leaves the file as it was.
        m_truncatePending = regular;
        m_holesAllowed = regular;
        m_seekable = regular;
        m_ownedFd = std::move(opened);
        m_fd = m_ownedFd.get();
        m_mode = InPlace;
        return 0;
    }
    // The attributes are read through the descriptor that was just checked, so they belong to that
    // very file. It is then closed, as the new content goes to a temporary.
    int code = m_replaced.read(fd);
    opened.reset();
    if (code != 0) {
        return code;
    }
    return createTemporary(true);
}

int XRWReplacementFile::createTemporary(bool replacing) {
    m_replacing = replacing;
    // A replacement stays private until commit() gives it the replaced file's mode. commit() gives
    // a new file the source's permission bits as far as the kernel grants them to a new file here:
    // an unnamed temporary made with 0777 shows what it grants (the umask, or the directory's
    // default ACL); a named one stays 0600 until commit and takes the process's umask.
    const int flags = O_RDWR | O_CLOEXEC | O_NOCTTY;
    if (!m_options.m_namedTemporary) {
        // O_TMPFILE makes a file with no name, which the kernel frees when its last descriptor
        // closes, so a killed process leaves nothing behind. It is opened for reading too, which
        // readBack() relies on.
        int fd = retryOpenat(m_directory.get(), ".", O_TMPFILE | flags, replacing ? 0600 : 0777);
        if (fd >= 0) {
            struct stat made;
            // With umask 022 and no default ACL, the 0777 asked for comes out as 0755.
            // applyFinalAttributes() uses that as a mask, so a wanted 0666 becomes 0644.
            if (!replacing && ::fstat(fd, &made) == 0) {
                m_creationPermissions = made.st_mode & 0777;
            }
            m_ownedFd.reset(fd);
            m_fd = fd;
            m_mode = Replacement;
            m_holesAllowed = true;
            m_seekable = true;
            Log.put(4, "[XRWReplacementFile::open] Writing '%s' through an unnamed temporary",
                    m_path.c_str());
            mentionLeftovers();
            return 0;
        }
        // These errors can mean that the kernel or file system has no O_TMPFILE, and a named
        // temporary is tried next. Others, such as a full disk or a directory without write
        // permission, would stop that one too.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
            return temporaryFailure(errno, m_directoryPath);
        }
    }
    if (!replacing) {
        // A umask of 027 gives 0750.
        m_creationPermissions = 0777 & ~processUmask();
    }
    int error = EEXIST;
    // Only a name that is already taken leads to another attempt; starting at EEXIST lets the
    // first one run. After 100 taken names the last error is reported.
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        std::string candidate = XRWStagingName::make(m_targetName);
        // Registered before it exists, so no moment passes with a file the registry does
        // not know.
        int id = XRWCleanupRegistry::add(m_directory.get(), candidate.c_str(),
                                         XRWCleanupRegistry::Kind::File);
        // A negative id holds an errno. Writing goes on without the registration: commit() and
        // discard() still deal with the file, but the registry does not know of it.
        if (id < 0) {
            Log.put(2, "[XRWReplacementFile::open] Cannot register '%s' for clean-up: %s",
                    candidate.c_str(), std::strerror(-id));
        }
        // O_EXCL makes the open fail if the name exists in any form, so the temporary is a new
        // file and not one that somebody else placed there.
        int fd = retryOpenat(m_directory.get(), candidate.c_str(),
                             O_CREAT | O_EXCL | O_NOFOLLOW | flags, 0600);
        if (fd >= 0) {
            m_ownedFd.reset(fd);
            m_fd = fd;
            m_temporaryName = candidate;
            m_registryId = id;
            m_mode = Replacement;
            m_holesAllowed = true;
            m_seekable = true;
            Log.put(4, "[XRWReplacementFile::open] Writing '%s' through '%s'", m_path.c_str(),
                    m_temporaryName.c_str());
            mentionLeftovers();
            return 0;
        }
        // errno is saved first, since forget() may change it and the loop condition depends on it.
        error = errno;
        XRWCleanupRegistry::forget(id);
    }
    return temporaryFailure(error, m_directoryPath);
}

// For a caller that learns the source's attributes only after open(). It belongs before the first
// write: until then an in-place destination is untouched and a refusal costs nothing.
int XRWReplacementFile::setSource(const XRWFileAttributes& source) {
    if (m_mode == Closed) {
        return fail(EBADF, "cannot write");
    }
    // A device of 0 means a source not known on this host. For a new file the destination's
    // numbers are 0, so a source with a real device cannot match it.
    if (source.m_device != 0 && source.m_device == m_destinationDevice &&
        source.m_inode == m_destinationInode) {
        setErrorMessage("'%s' is the source file itself; not copying a file onto itself",
                        m_path.c_str());
        return EINVAL;
    }
    m_options.m_source = source;
    return 0;
}

int XRWReplacementFile::beginChange() {
    // Every way of changing the content passes through here first, and so does commit() in place.
    // An empty copy therefore still empties the file, although nothing was written.
    if (!m_truncatePending) {
        return 0;
    }
    m_truncatePending = false;
    if (::ftruncate(m_fd, 0) != 0) {
        return fail(errno, "cannot truncate");
    }
    return 0;
}

// `offset` counts from the destination's logical start. Where the destination is not seekable it
// does not choose the place, which is the descriptor's own position; writeAt() makes sure that the
// two agree.
int XRWReplacementFile::writeAll(const char* data, std::size_t size, std::uint64_t offset) {
    if (int code = beginChange()) {
        return code;
    }
    while (size > 0) {
        const std::size_t piece = std::min(size, fileWritePiece);
        ssize_t put = retryOnInterrupt([&] {
            return m_seekable ? ::pwrite(m_fd, data, piece, static_cast<off_t>(m_start + offset))
                              : ::write(m_fd, data, piece);
        });
        if (put < 0) {
            return fail(errno, "cannot write");
        }
        // A write that takes nothing would keep this loop going for ever, so it ends as an I/O
        // error.
        if (put == 0) {
            return fail(EIO, "cannot write");
        }
        data += put;
        size -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
        // m_size only grows: rewriting 10 bytes at offset 0 of 100 leaves it at 100. It moves with
        // each piece, so after a failure it still counts what was written.
        m_size = std::max(m_size, offset);
    }
    m_synced = false;
    return 0;
}

// Stands in for a hole where none is allowed. writeAll() moves m_size on, so each step lands after
// the last: 150000 bytes go out as 65536, 65536 and 18928.
int XRWReplacementFile::writeZeros(std::uint64_t length) {
    static const char zeros[64 * 1024] = {};
    while (length > 0) {
        std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof zeros));
        if (int code = writeAll(zeros, step, m_size)) {
            return code;
        }
        length -= step;
    }
    return 0;
}

int XRWReplacementFile::write(const void* data, std::size_t size) {
    return writeAt(m_size, data, size);
}

int XRWReplacementFile::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
    if (m_mode == Closed) {
        return fail(EBADF, "cannot write");
    }
    if (int code = beginChange()) {
        return code;
    }
    // A pipe or standard output can only go forward. Bytes behind m_size are refused, and a gap
    // before `offset` is filled by hole() so that the data lands where the caller means it to.
    if (!m_seekable) {
        if (offset < m_size) {
            return fail(ESPIPE, "cannot write back into");
        }
        if (offset > m_size) {
            if (int code = hole(offset - m_size)) {
                return code;
            }
        }
    }
    const char* bytes = static_cast<const char*>(data);
    if (m_options.m_zeroRunsAsHoles && m_holesAllowed && size >= m_blockSize) {
        // Whole aligned blocks of zeros become holes; the rest is written. A hole only
        // stands for zeros beyond what was written, so blocks inside it are written too.
        const std::size_t block = static_cast<std::size_t>(m_blockSize);
        std::size_t done = 0;
        while (done < size) {
            const std::uint64_t position = offset + done;
            const std::size_t misalign = static_cast<std::size_t>((m_start + position) % block);
            // A run ends at the next block boundary or the end of the data. With 4096-byte blocks,
            // m_start 0, m_size 1000 and 10000 bytes at offset 1000, the first run is 3096 bytes
            // and is written; the next 4096 are a whole block and become a hole if they are zero;
            // the last 2808 are less than a block and are written.
            std::size_t run = std::min(size - done, block - misalign);
            bool zero =
                misalign == 0 && run == block && position >= m_size && allZero(bytes + done, block);
            if (misalign == 0 && run == block) {
                // Following whole blocks that give the same answer join the run, so a long stretch
                // of data goes to writeAll() in one call and a long stretch of zeros becomes one
                // hole.
                while (done + run + block <= size && allZero(bytes + done + run, block) == zero) {
                    run += block;
                }
            }
            if (zero) {
                // Beyond everything written so far: leaving the range unwritten is a hole.
                int code = m_seekable ? 0 : hole(position + run - m_size);
                if (code != 0) {
                    return code;
                }
                // For a seekable file this is all that makes the hole: the end moves and nothing
                // is written. Otherwise hole() has already moved m_size and the maximum leaves it
                // there.
                m_size = std::max<std::uint64_t>(m_size, position + run);
            } else if (int code = writeAll(bytes + done, run, position)) {
                return code;
            }
            done += run;
        }
    } else if (int code = writeAll(bytes, size, offset)) {
        return code;
    }
    if (m_mode == Replacement && m_options.m_earlyWriteback && !m_options.m_noSync) {
        startWriteback();
    }
    return 0;
}

int XRWReplacementFile::hole(std::uint64_t length) {
    if (m_mode == Closed) {
        return fail(EBADF, "cannot write");
    }
    // A pipe, a file in append mode or one with content ahead cannot show a skipped range as
    // zeros, so real zeros are written.
    if (!m_holesAllowed) {
        return writeZeros(length);
    }
    if (int code = beginChange()) {
        return code;
    }
    if (m_seekable) {
        // No system call is needed. With 8192 bytes written and a hole of 4096, m_size is 12288
        // while the file still has 8192 bytes; a later write beyond the hole, or commit()'s
        // ftruncate, makes the range real.
        m_size += length;
    } else {
        // Standard output: the file's own offset moves on, as a write would move it.
        if (::lseek(m_fd, static_cast<off_t>(length), SEEK_CUR) < 0) {
            return fail(errno, "cannot write");
        }
        m_size += length;
    }
    m_synced = false;
    return 0;
}

int XRWReplacementFile::copyFrom(int sourceFd,
                                 std::function<void(std::uint64_t, std::uint64_t)> progress,
                                 std::function<bool()> cancelled) {
    if (m_mode == Closed) {
        return fail(EBADF, "cannot write");
    }
    if (int code = beginChange()) {
        return code;
    }
    // writeAll() uses pwrite, which leaves the descriptor's own offset alone. It is moved to the
    // logical end here so that the copy continues after what was written before.
    if (m_seekable && ::lseek(m_fd, static_cast<off_t>(m_start + m_size), SEEK_SET) < 0) {
        return fail(errno, "cannot write");
    }
    XRWExtentCopy copy(sourceFd, m_fd);
    // Set explicitly because the copier's default allows holes in any regular file, which is wrong
    // for standard output in append mode or with content ahead.
    copy.setHolesAllowed(m_holesAllowed);
    copy.setProgress(std::move(progress));
    copy.setCancelled(std::move(cancelled));
    int code = copy.run();
    // Added before the result is looked at, so that a failed or cancelled copy still counts what
    // reached the destination.
    m_size += copy.size();
    m_synced = false;
    if (code != 0) {
        // The reason is copied into a string first, because the new message replaces the error
        // text it comes from.
        std::string reason = getErrorMessage();
        setErrorMessage("cannot write '%s': %s", m_path.c_str(), reason.c_str());
    }
    return code;
}

bool XRWReplacementFile::canReceiveInKernel() const {
    // Splicing moves bytes without showing them to this process, so it cannot be combined with
    // turning runs of zeros into holes. Once the kernel has refused, the answer stays false until
    // commit() or discard().
    if (m_spliceRefused || m_options.m_zeroRunsAsHoles || m_fd < 0 ||
        (m_mode != Replacement && m_mode != InPlace && m_mode != StandardOutput)) {
        return false;
    }
    struct stat status;
    const int flags = ::fcntl(m_fd, F_GETFL);
    // A file in append mode takes no splice; a device, FIFO or socket is written as it is.
    return ::fstat(m_fd, &status) == 0 && S_ISREG(status.st_mode) && flags >= 0 &&
           !(flags & O_APPEND) && (m_seekable || m_mode == StandardOutput);
}

int XRWReplacementFile::receiveFrom(int input, std::uint64_t length,
                                    XRWSplicePipe::Result& result) {
    // Cleared first, so that a caller sees no counts from an earlier call when this one fails.
    result = XRWSplicePipe::Result();
    if (!canReceiveInKernel()) {
        return fail(EINVAL, "cannot splice into");
    }
    if (int code = beginChange()) {
        return code;
    }
    // A seekable destination is written at its own offsets, as writeAll() does; standard
    // output at its file offset, as write() moves it.
    std::int64_t offset = static_cast<std::int64_t>(m_start + m_size);
    result = m_splice.move(input, m_fd, m_seekable ? &offset : nullptr, length);
    // Bytes that were moved are in the destination whatever happened next, so they count before
    // the errors are handled.
    m_size += result.moved;
    if (result.moved != 0) {
        m_synced = false;
    }
    if (result.outputError != 0) {
        return fail(result.outputError, "cannot write");
    }
    if (result.unsupported) {
        // The call still returns 0 here. The caller finds `unsupported` in the result and sends
        // what remains through write(), as canReceiveInKernel() is now false.
        m_spliceRefused = true;
        // What the pipe already took from the input goes on through a buffer.
        if (m_splice.pending() != 0) {
            std::unique_ptr<char[]> bytes(new char[m_splice.pending()]);
            const std::size_t size = m_splice.pending();
            // These bytes have left the input and exist only in the pipe. They must be written
            // before anything that follows, or the output would have a gap.
            if (m_splice.takePending(bytes.get(), size) != size) {
                return fail(EIO, "cannot write");
            }
            if (int code = writeAll(bytes.get(), size, m_size)) {
                return code;
            }
            // Counted for the caller, who would otherwise expect them from the input again. If
            // nothing was spliced but 65536 bytes were pending, `moved` becomes 65536; m_size was
            // already moved on by writeAll().
            result.moved += size;
        }
        m_splice.close();
    }
    if (m_mode == Replacement && m_options.m_earlyWriteback && !m_options.m_noSync) {
        startWriteback();
    }
    return 0;
}

void XRWReplacementFile::startWriteback() {
    // The first request goes out once m_size reaches 8388608. If it is at 9 MiB by then, the range
    // covers all 9 and the next request waits for 17 MiB.
    if (m_size - m_writebackFrom < writebackRun) {
        return;
    }
    // A hint whose result does not matter: it starts the writing and waits for nothing, so
    // it takes no error away from commit()'s fsync, which reports every failure.
    ::sync_file_range(m_fd, static_cast<off_t>(m_writebackFrom),
                      static_cast<off_t>(m_size - m_writebackFrom), SYNC_FILE_RANGE_WRITE);
    m_writebackFrom = m_size;
}

int XRWReplacementFile::sync() {
    // Standard output, devices and FIFOs are not seekable here and are not flushed. m_synced saves
    // a second fsync when nothing was written since the last one.
    if (m_synced || !m_seekable || m_options.m_noSync) {
        return 0;
    }
    if (::fsync(m_fd) != 0) {
        return fail(errno, "cannot flush to disk");
    }
    m_synced = true;
    return 0;
}

bool XRWReplacementFile::canReadBack() const {
    if (m_mode == Replacement) {
        return true;
    }
    if (m_mode != InPlace || !m_seekable) {
        return false;
    }
    int flags = ::fcntl(m_fd, F_GETFL);
    // An in-place file may have been opened write-only after the read and write attempt failed.
    // The access mode is a value within O_ACCMODE and has to be compared whole.
    return flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
}

// Hands over the content from offset 0 to m_size in order, in pieces of at most ioBlock bytes. The
// buffer is used again for the next piece, so `consume` must copy what it wants to keep. m_start
// is 0 in both modes that can be read back.
int XRWReplacementFile::readBack(const std::function<void(const void*, std::size_t)>& consume) {
    if (!canReadBack()) {
        return fail(EINVAL, "cannot read back");
    }
    void* memory = nullptr;
    // posix_memalign returns its error and does not set errno; its memory has to be released with
    // free, hence the deleter below.
    if (::posix_memalign(&memory, 4096, ioBlock) != 0) {
        return fail(ENOMEM, "cannot read back");
    }
    std::unique_ptr<char, void (*)(void*)> block(static_cast<char*>(memory), std::free);
    std::uint64_t offset = 0;
    // The end is m_size and not the file's size. With m_size at 3 MiB and a file of 1 MiB, the
    // first read gives the data, and the next two find the end of file and hand over 1 MiB of
    // zeros each.
    while (offset < m_size) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(ioBlock, m_size - offset));
        ssize_t got = retryOnInterrupt(
            [&] { return ::pread(m_fd, block.get(), want, static_cast<off_t>(offset)); });
        if (got < 0) {
            return fail(errno, "cannot read back");
        }
        if (got == 0) {
            // Holes at the end that were not yet extended into the file read as zeros.
            std::memset(block.get(), 0, want);
            got = static_cast<ssize_t>(want);
        }
        consume(block.get(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    return 0;
}

// Whatever the result, the object is Closed afterwards and a second commit() fails with EBADF. In
// Replacement mode the destination's name changes only in the last step that can fail.
int XRWReplacementFile::commit() {
    m_splice.close();
    m_spliceRefused = false;
    switch (m_mode) {
    case Closed:
        return fail(EBADF, "cannot commit");
    case StandardOutput: {
        int code = 0;
        if (m_holesAllowed) {
            struct stat status;
            // hole() only moved the offset, so output that ends in a hole leaves the offset beyond
            // the file's end. The file is extended to it, and a file that is already as long is
            // not cut.
            off_t end = ::lseek(m_fd, 0, SEEK_CUR);
            if (end >= 0 && ::fstat(m_fd, &status) == 0 && status.st_size < end &&
                ::ftruncate(m_fd, end) != 0) {
                code = fail(errno, "cannot write");
            }
        }
        m_fd = -1;
        m_mode = Closed;
        return code;
    }
    case InPlace: {
        // Empties the old file if nothing was written, since the truncation was put off until the
        // first change.
        int code = beginChange();
        struct stat status;
        if (code == 0 && m_seekable && ::fstat(m_fd, &status) == 0 &&
            static_cast<std::uint64_t>(status.st_size) < m_size &&
            ::ftruncate(m_fd, static_cast<off_t>(m_size)) != 0) {
            code = fail(errno, "cannot write");
        }
        if (code == 0) {
            code = sync();
        }
        m_mode = Closed;
        m_fd = -1;
        // Some file systems, NFS among them, report a failed write only at close, so this error
        // counts when everything before it went well.
        int closeError = closeOwned(m_ownedFd);
        m_directory.reset();
        if (code == 0 && closeError != 0) {
            code = fail(closeError, "cannot write");
        }
        return code;
    }
    case Replacement:
        break;
    }
    int code = commitReplacement();
    // commitReplacement() sets the mode to Closed only after its last failure return, so discard()
    // still finds the temporary's name here and removes it.
    if (code != 0) {
        discard();
    }
    return code;
}

// The order matters: full size, attributes, fsync, and then the name. The destination's name thus
// comes to stand for a file that is complete, has its final permissions and, unless syncing is
// turned off, is on disk.
int XRWReplacementFile::commitReplacement() {
    struct stat status;
    if (::fstat(m_fd, &status) != 0) {
        return fail(errno, "cannot write");
    }
    if (static_cast<std::uint64_t>(status.st_size) < m_size &&
        ::ftruncate(m_fd, static_cast<off_t>(m_size)) != 0) {
        return fail(errno, "cannot write");
    }
    int code = applyFinalAttributes();
    if (code != 0) {
        return code;
    }
    // The extension and the attributes may have changed the file since an earlier sync(), so the
    // fsync must not be skipped.
    m_synced = false;
    if ((code = sync()) != 0) {
        return code;
    }
    if (m_temporaryName.empty() && (code = nameUnnamed()) != 0) {
        return code;
    }
    // The name is still empty when nameUnnamed() linked a new file directly as the destination;
    // then there is nothing to rename.
    if (!m_temporaryName.empty()) {
        // rename replaces the name in one step: anyone who opens it gets either the whole old file
        // or the whole new one.
        if (::renameat(m_directory.get(), m_temporaryName.c_str(), m_directory.get(),
                       m_targetName.c_str()) != 0) {
            code = errno;
            setErrorMessage("cannot move '%s' over '%s': %s", m_temporaryName.c_str(),
                            m_path.c_str(), std::strerror(code));
            return code;
        }
        // The temporary's name is gone, so it is cleared and taken off the registry; a later
        // clean-up has no reason to look for it.
        m_temporaryName.clear();
        XRWCleanupRegistry::forget(m_registryId);
        m_registryId = -1;
    }
    m_mode = Closed;
    m_fd = -1;
    int closeError = closeOwned(m_ownedFd);
    if (closeError != 0) {
        // The content was synced before the rename; a late close error is only logged.
        Log.put(2, "[XRWReplacementFile::commit] Closing '%s': %s", m_path.c_str(),
                std::strerror(closeError));
    }
    // The new name is durable once the directory is on disk; the content already is, so a
    // failure here is only logged.
    // (A directory the caller may not read is held by O_PATH and cannot be synced.)
    if (!m_options.m_noSync && ::fsync(m_directory.get()) != 0 && errno != EBADF) {
        Log.put(2, "[XRWReplacementFile::commit] Cannot sync the directory of '%s': %s",
                m_path.c_str(), std::strerror(errno));
    }
    m_directory.reset();
    return 0;
}

int XRWReplacementFile::applyFinalAttributes() {
    if (m_options.m_preserveSource) {
        unsigned what = XRWFileAttributes::All;
        // Extended attributes that were not read must not be applied as if the source had none.
        // Without that bit, All (15) becomes 13: ownership, mode and timestamps.
        if (!m_options.m_source.m_xattrsKnown) {
            what &= ~static_cast<unsigned>(XRWFileAttributes::Xattrs);
        }
        return m_options.m_source.apply(m_fd, what, m_path);
    }
    if (m_replacing) {
        // The replaced file's owner, ACLs and mode carry over, as they would if it had been
        // written in place. Its timestamps do not, because the content is new.
        return m_replaced.apply(m_fd,
                                XRWFileAttributes::Ownership | XRWFileAttributes::Xattrs |
                                    XRWFileAttributes::Mode,
                                m_path);
    }
    // fchmod ignores the umask, so the mask is applied by hand. A source of 0755 with creation
    // permissions 0750 gives 0750; with no source known, 0666 and 0755 give 0644. Masking with
    // 0777 drops the set-ID and sticky bits.
    const mode_t wanted = m_options.m_source.m_known ? (m_options.m_source.m_mode & 0777) : 0666;
    if (::fchmod(m_fd, wanted & m_creationPermissions) != 0) {
        return fail(errno, "cannot set the permissions of");
    }
    return 0;
}

int XRWReplacementFile::nameUnnamed() {
    // Unnamed: link it as the name itself when that is free, else under a temporary name
    // renamed over it (a link never replaces a name).
    int code = m_replacing ? EEXIST : linkUnnamed(m_fd, m_directory.get(), m_targetName);
    for (int attempt = 0; attempt < 100 && code == EEXIST; ++attempt) {
        std::string candidate = XRWStagingName::make(m_targetName);
        // Registered before the link is made, as in createTemporary(), so that the registry knows
        // the name before the file has it.
        int id = XRWCleanupRegistry::add(m_directory.get(), candidate.c_str(),
                                         XRWCleanupRegistry::Kind::File);
        code = linkUnnamed(m_fd, m_directory.get(), candidate);
        if (code == 0) {
            m_temporaryName = candidate;
            m_registryId = id;
        } else {
            XRWCleanupRegistry::forget(id);
        }
    }
    if (code != 0 && m_temporaryName.empty()) {
        setErrorMessage("cannot put '%s' in place: %s", m_path.c_str(), std::strerror(code));
        return code;
    }
    return 0;
}

void XRWReplacementFile::discard() {
    m_splice.close();
    m_spliceRefused = false;
    // The mode is saved and set to Closed first, so a second call, such as the destructor's after
    // a failed commit(), returns early.
    Mode mode = m_mode;
    m_mode = Closed;
    m_fd = -1;
    if (mode == StandardOutput || mode == Closed) {
        return;
    }
    // Closing frees an unnamed temporary, as it has no link. An in-place file keeps what was
    // written to it so far.
    m_ownedFd.reset();
    if (mode == Replacement && !m_temporaryName.empty()) {
        // ENOENT means that the file is already gone, which is the wanted result.
        if (::unlinkat(m_directory.get(), m_temporaryName.c_str(), 0) != 0 && errno != ENOENT) {
            Log.put(2, "[XRWReplacementFile::discard] Cannot remove '%s': %s",
                    m_temporaryName.c_str(), std::strerror(errno));
        }
        m_temporaryName.clear();
    }
    // Forgotten only after the unlink, so the registry covers the file for as long as it may
    // exist. The directory is released last because the unlink works relative to it.
    XRWCleanupRegistry::forget(m_registryId);
    m_registryId = -1;
    m_directory.reset();
}

} // namespace XRW
