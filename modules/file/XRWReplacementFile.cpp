// SPDX-License-Identifier: Apache-2.0
#include "modules/file/XRWReplacementFile.h"

#include "modules/file/XRWPageAlignedBlock.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWLogger.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace XRW {

namespace {

// Writes a destination so that a regular file's path shows either its old content or all of the
// new. open() picks the mode from what the path names; for a new or regular file createTemporary()
// makes the file that write() fills, commit() flushes, closes and renames it, and discard()
// removes it. m_mode decides what the later calls do, and both commit() and discard() leave it
// Closed. The table trackedPaths is shared by the whole process, so that a signal handler can find
// the temporary files without touching the objects.
const std::size_t readBackBlock = 1 << 20;
// A temporary file asks the kernel to start writing each run of this many new bytes to the
// disk as soon as it is complete, so that the disk works while the copy goes on and the
// fsync of commit() finds little left to write.
const off_t writebackRun = 8 << 20;
const char temporaryMarker[] = ".xrw-";
const std::size_t randomLength = 6;

// The directory part of `path` ("." when there is none) and its last component.
void splitPath(const std::string& path, std::string& directory, std::string& name) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        directory = ".";
        name = path;
    } else {
        // A slash at index 0 is the root itself, and cutting there would leave an empty directory.
        // "/x" gives "/" and "x"; "/etc/hosts" gives "/etc" and "hosts".
        directory = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// `length` characters from [0-9A-Za-z], random enough that two writers of one directory
// do not pick the same name twice in a row (O_EXCL settles any collision).
std::string randomName(std::size_t length) {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    unsigned char bytes[16];
    // `length` must not exceed the 16 bytes of the buffer. A short result counts as a failure, and
    // the bytes are then derived from the time, the process id and a stack address.
    if (getrandom(bytes, length, 0) != static_cast<ssize_t>(length)) {
        std::uint64_t seed = static_cast<std::uint64_t>(std::time(nullptr)) ^
                             (static_cast<std::uint64_t>(getpid()) << 32) ^
                             reinterpret_cast<std::uintptr_t>(&seed);
        for (std::size_t i = 0; i < length; ++i) {
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods.
            bytes[i] = static_cast<unsigned char>(seed >> 56);
        }
    }
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        // The alphabet has 62 characters without its terminating zero. As 256 is no multiple of
        // 62, the first 8 come up slightly more often, which does not matter for a file name.
        text += alphabet[bytes[i] % (sizeof alphabet - 1)];
    }
    return text;
}

// The temporary files of this process, for removeTemporaryFilesNow(), which may run in a
// signal handler: fixed storage, and a slot's path is complete before `ready` says so.
struct TrackedPath {
    std::atomic<bool> used{false};
    std::atomic<bool> ready{false};
    char path[PATH_MAX];
};
TrackedPath trackedPaths[16];

// Returns the slot taken, or -1 when the path does not fit or all slots are in use. The file is
// then still written normally; only removeTemporaryFilesNow() does not know it.
int track(const std::string& path) {
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (int slot = 0; slot < static_cast<int>(sizeof trackedPaths / sizeof trackedPaths[0]);
         ++slot) {
        bool expected = false;
        // The exchange lets just one thread claim a free slot, so the path can be copied without a
        // lock. The release store of `ready` publishes the finished copy.
        if (trackedPaths[slot].used.compare_exchange_strong(expected, true)) {
            std::memcpy(trackedPaths[slot].path, path.c_str(), path.size() + 1);
            trackedPaths[slot].ready.store(true, std::memory_order_release);
            return slot;
        }
    }
    return -1;
}

// `ready` is cleared before `used`, so that the slot is not handed to another track() while it
// still announces the old path. The caller's slot becomes -1, which makes a second call do
// nothing.
void untrack(int& slot) {
    if (slot >= 0) {
        trackedPaths[slot].ready.store(false, std::memory_order_release);
        trackedPaths[slot].used.store(false, std::memory_order_release);
        slot = -1;
    }
}

// Takes the error by value, so callers can pass errno directly and return the result even if
// formatting the message changes errno.
int fail(int error, const char* what, const std::string& path) {
    setErrorMessage("%s '%s': %s", what, path.c_str(), std::strerror(error));
    return error;
}

} // namespace

XRWReplacementFile::XRWReplacementFile()
    : m_mode(Closed)
    , m_fd(-1)
    , m_synced(false)
    , m_written(0)
    , m_writebackFrom(0)
    , m_trackedSlot(-1) {}

XRWReplacementFile::~XRWReplacementFile() {
    discard();
}

// The mode stays Closed on each failure, so the object can be opened again with another path.
int XRWReplacementFile::open(const std::string& path) {
    if (m_mode != Closed) {
        setErrorMessage("cannot open '%s': '%s' is still open", path.c_str(), m_path.c_str());
        return EBUSY;
    }
    m_path = path;
    m_targetPath = path;
    m_temporaryPath.clear();
    m_synced = false;
    m_written = 0;
    m_writebackFrom = 0;
    if (path == "-") {
        m_fd = STDOUT_FILENO;
        m_mode = StandardOutput;
        return 0;
    }
    if (path.empty()) {
        setErrorMessage("no destination path given");
        return EINVAL;
    }

    struct stat status;
    // lstat() does not follow a link, so a symbolic link is seen as such here. ENOENT is the only
    // failure that means a new file; others, such as a directory that may not be searched, end the
    // call.
    bool exists = ::lstat(path.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) {
        return fail(errno, "cannot write", path);
    }
    if (exists && S_ISLNK(status.st_mode)) {
        // realpath() allocates the result, which the unique_ptr frees. It fails for a link whose
        // target does not exist, so a dangling link is an error and no file is created through it.
        std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr),
                                                        std::free);
        if (!resolved) {
            return fail(errno, "cannot follow the symbolic link", path);
        }
        m_targetPath = resolved.get();
        // Refills `status` with the target's data, so the directory and file type checks below
        // judge the target and not the link.
        if (::stat(m_targetPath.c_str(), &status) != 0) {
            return fail(errno, "cannot write", path);
        }
    }
    if (exists && S_ISDIR(status.st_mode)) {
        return fail(EISDIR, "cannot write", path);
    }
    if (exists && !S_ISREG(status.st_mode)) {
        int fd;
        do {
            // O_NOCTTY keeps a terminal from becoming the controlling terminal of the process.
            // Opening a FIFO for writing can wait for a reader, so a signal may interrupt it and
            // the open is repeated.
            fd = ::open(m_targetPath.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            return fail(errno, "cannot open", path);
        }
        m_fd = fd;
        m_mode = InPlace;
        return 0;
    }
    // The mask keeps only the permission bits: a file of mode 04755 is replaced by one of mode
    // 0755, without the set-user-ID bit.
    return createTemporary(exists, status.st_mode & 0777);
}

int XRWReplacementFile::createTemporary(bool replacing, mode_t mode) {
    std::string directory;
    std::string name;
    splitPath(m_targetPath, directory, name);
    // Keep the temporary name within NAME_MAX however long the file's own name is.
    const std::size_t fixed = 1 + (sizeof temporaryMarker - 1) + randomLength;
    // The dot, the 5 characters of the marker and the 6 random ones make 12, so with a NAME_MAX of
    // 255 a longer name is cut to 243 bytes. Only the temporary name is cut; the rename uses the
    // full target path.
    if (name.size() + fixed > NAME_MAX) {
        name.resize(NAME_MAX - fixed);
    }
    const std::string prefix =
        (directory == "/" ? "/" : directory + "/") + "." + name + temporaryMarker;
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        std::string candidate = prefix + randomName(randomLength);
        // The file is opened for reading too because readBack() uses the same descriptor.
        int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) {
            m_fd = fd;
            m_temporaryPath = candidate;
            m_trackedSlot = track(candidate);
            // The mode is set before fchmod() so that discard() removes the file if that fails.
            // fchmod() is needed because the umask limits the mode given to open().
            m_mode = Replacement;
            if (replacing && ::fchmod(fd, mode) != 0) {
                int chmodError = errno;
                discard();
                return fail(chmodError, "cannot set the permissions of the temporary file for",
                            m_path);
            }
            Log.put(4, "[XRWReplacementFile::open] Writing '%s' through '%s'", m_path.c_str(),
                    m_temporaryPath.c_str());
            return 0;
        }
        // An interrupted open is treated like a name collision and tried again with a new name.
        // Any other error ends the loop at once.
        error = errno == EINTR ? EEXIST : errno;
    }
    setErrorMessage("cannot create a temporary file in '%s' for '%s': %s", directory.c_str(),
                    m_path.c_str(), std::strerror(error));
    return error;
}

int XRWReplacementFile::write(const void* data, std::size_t size) {
    if (m_mode == Closed) {
        return fail(EBADF, "cannot write", m_path);
    }
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        // The kernel may take only part of the bytes, so the loop continues after those it took.
        // Writing nothing is reported as EIO, as repeating it could go on forever.
        ssize_t put = ::write(m_fd, next, size);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno, "cannot write", m_path);
        }
        if (put == 0) {
            return fail(EIO, "cannot write", m_path);
        }
        next += put;
        size -= static_cast<std::size_t>(put);
        m_written += put;
    }
    m_synced = false;
    if (m_mode == Replacement) {
        startWriteback();
    }
    return 0;
}

// With writes of 1 MiB the eighth one starts the bytes from 0 to 8 MiB, and the next run counts
// from there. One write of 20 MiB starts all 20 at once.
void XRWReplacementFile::startWriteback() {
    if (m_written - m_writebackFrom < writebackRun) {
        return;
    }
    // A hint, whose result does not matter: it only starts the writing and waits for
    // nothing, so it takes no write error away from the fsync of commit(), which writes
    // whatever is still in memory and reports every failure.
    ::sync_file_range(m_fd, m_writebackFrom, m_written - m_writebackFrom, SYNC_FILE_RANGE_WRITE);
    m_writebackFrom = m_written;
}

int XRWReplacementFile::sync() {
    // m_synced spares commit() a second fsync when the caller has already called sync() and
    // written nothing since.
    if (m_mode != Replacement || m_synced) {
        return 0;
    }
    if (::fsync(m_fd) != 0) {
        return fail(errno, "cannot flush to disk", m_path);
    }
    m_synced = true;
    return 0;
}

int XRWReplacementFile::readBack(XRWSha256& digest) {
    if (m_mode != Replacement) {
        return fail(EINVAL, "cannot read back", m_path);
    }
    XRWPageAlignedBlock block(readBackBlock);
    off_t offset = 0;
    for (;;) {
        // pread() takes its own offset and leaves the file position alone, so a later write()
        // still appends after the last byte written.
        ssize_t got = ::pread(m_fd, block.data(), block.size(), offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno, "cannot read back", m_path);
        }
        if (got == 0) {
            return 0;
        }
        digest.update(block.data(), static_cast<std::size_t>(got));
        offset += got;
    }
}

// m_fd is cleared first, so another call finds -1 and returns 0 without closing a descriptor
// number that may since belong to another file.
int XRWReplacementFile::closeDescriptor() {
    int fd = m_fd;
    m_fd = -1;
    // close() is not retried: the descriptor is gone whatever it reports.
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

int XRWReplacementFile::commit() {
    switch (m_mode) {
    case Closed:
        return fail(EBADF, "cannot commit", m_path);
    case StandardOutput:
        m_fd = -1;
        m_mode = Closed;
        return 0;
    case InPlace: {
        m_mode = Closed;
        int error = closeDescriptor();
        return error != 0 ? fail(error, "cannot write", m_path) : 0;
    }
    case Replacement:
        break;
    }
    // The content must reach the disk before the rename; otherwise a crash could leave the path
    // naming a file whose data was never written. The close comes before the rename too, because
    // some file systems report write errors only then.
    int error = sync();
    if (error != 0) {
        discard();
        return error;
    }
    error = closeDescriptor();
    if (error != 0) {
        // m_mode is still Replacement here, so discard() removes the temporary file although its
        // descriptor is already gone.
        discard();
        return fail(error, "cannot write", m_path);
    }
    if (::rename(m_temporaryPath.c_str(), m_targetPath.c_str()) != 0) {
        error = errno;
        setErrorMessage("cannot move '%s' over '%s': %s", m_temporaryPath.c_str(), m_path.c_str(),
                        std::strerror(error));
        discard();
        return error;
    }
    m_mode = Closed;
    m_temporaryPath.clear();
    // The slot is given up only after the rename. Released earlier, a signal that ends the process
    // in between would leave the temporary file behind.
    untrack(m_trackedSlot);
    // The rename is durable once the directory is on disk; the new content already is, so
    // a failure here is only logged.
    std::string directory;
    std::string name;
    splitPath(m_targetPath, directory, name);
    int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0 || ::fsync(directoryFd) != 0) {
        Log.put(2, "[XRWReplacementFile::commit] Cannot sync directory '%s': %s", directory.c_str(),
                std::strerror(errno));
    }
    if (directoryFd >= 0) {
        ::close(directoryFd);
    }
    return 0;
}

// May be called in any mode and more than once: when Closed there is no descriptor, temporary path
// or slot left to release. Standard output is only forgotten, not closed.
void XRWReplacementFile::discard() {
    Mode mode = m_mode;
    m_mode = Closed;
    if (mode == StandardOutput) {
        m_fd = -1;
        return;
    }
    closeDescriptor();
    if (mode == Replacement && !m_temporaryPath.empty()) {
        if (::unlink(m_temporaryPath.c_str()) != 0) {
            Log.put(2, "[XRWReplacementFile::discard] Cannot remove '%s': %s",
                    m_temporaryPath.c_str(), std::strerror(errno));
        }
        m_temporaryPath.clear();
    }
    // Comes after the unlink, so the signal handler can still remove the file until it is gone.
    untrack(m_trackedSlot);
}

void XRWReplacementFile::removeTemporaryFilesNow() noexcept {
    for (TrackedPath& tracked : trackedPaths) {
        // The acquire load pairs with the release store in track(), so a slot seen as ready holds
        // a complete path. Slots still being filled are skipped.
        if (tracked.ready.load(std::memory_order_acquire)) {
            ::unlink(tracked.path);
        }
    }
}

} // namespace XRW
