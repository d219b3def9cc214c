// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeArchiveWriter.h"

#include "modules/tree/XRWTreeEntryMetadata.h"
#include "modules/tree/XRWTreeEntryName.h"
#include "xrw/runtime/XRWDescriptor.h"

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace XRW {

namespace {

// Walks a directory tree and writes it as a pax archive, with zstd if asked, through an output
// function. write() runs one Walk, which may first add up the file sizes and then goes depth first
// through names in byte order. child() chooses the kind of entry, describe() fills the one shared
// archive entry, and writeHeader() and feed() pass it to libarchive, whose blocks come back
// through writeBlock(). The walking methods return false only once the outcome holds a failure; an
// entry left out with a warning returns true.
constexpr std::size_t kReadChunk = 1024 * 1024;

// Identifies a file whatever its name. Inode numbers are unique only within one file system, so
// the device belongs to the key. It finds further names of a file already archived, and keeps
// scan() from counting such a file twice.
struct FileKey {
    dev_t device;
    ino_t inode;
    bool operator==(const FileKey& other) const {
        return device == other.device && inode == other.inode;
    }
};

struct FileKeyHash {
    std::size_t operator()(const FileKey& key) const {
        // The inode is multiplied so that the small device number does not merely cancel its low
        // bits: inode 3 on device 2 gives 3000009 ^ 2 = 3000011. Keys that still collide are told
        // apart by operator==.
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(key.inode) * 1000003u ^
                                          static_cast<std::uint64_t>(key.device));
    }
};

// archive_write_free() also closes an archive that is still open, and closing writes. ~Walk
// therefore closes an unfinished archive itself, with the output cut off, before this runs.
struct ArchiveFree {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
struct ZstdFree {
    void operator()(ZSTD_CCtx* context) const { ::ZSTD_freeCCtx(context); }
};
struct DiskFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};
struct EntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string systemError(int error) {
    return std::strerror(error);
}

// Whether a failure to open or read one entry leaves that entry out with a warning, as tar
// archives the rest and reports it: the entry's own trouble (permissions, a file that
// cannot be read, an odd /proc link), not the machine's (memory, descriptors).
bool entryOnly(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EIO:
    case ENXIO:
    case ENODEV:
    case EOVERFLOW:
    case ETXTBSY:
    case EINVAL:
    case ENOTDIR:
    case ENOENT:
    case ELOOP:
        return true;
    // Errors not listed, such as ENOMEM or EMFILE, end the run, because later entries would meet
    // them as well.
    default:
        return false;
    }
}

// The names in directory `fd` (without "." and ".."), sorted bytewise. 0 or an errno value.
int listDirectory(int fd, std::vector<std::string>& names) {
    names.clear();
    // closedir() closes the descriptor it was given, so the stream gets a copy and the caller can
    // go on using `fd` for openat(). The copy shares its read position with `fd`, which is why the
    // stream is rewound before the first read.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return errno;
    }
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        const int error = errno;
        ::close(copy);
        return error;
    }
    ::rewinddir(dir);
    int error = 0;
    for (;;) {
        // readdir() returns null both at the end and on an error. Only errno tells them apart, so
        // it must be 0 before each call.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (item == nullptr) {
            error = errno;
            break;
        }
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) {
            continue;
        }
        names.emplace_back(item->d_name);
    }
    ::closedir(dir);
    // Sorting makes the order of entries independent of the file system. After an error the list
    // may be partial; the callers do not use it when the code is not 0.
    std::sort(names.begin(), names.end());
    return error;
}

// One run of XRWTreeArchiveWriter::write().
using Extent = std::pair<std::uint64_t, std::uint64_t>;

// Holds references to the options, the callbacks and the outcome, so these must outlive it. It
// serves a single run. m_entry and m_buffer are shared by all levels of the recursion, so an entry
// must be written completely before the next one is described.
class Walk {
public:
    Walk(const XRWTreeArchiveWriter::Options& options, const XRWTreeArchiveWriter::Output& output,
         const XRWTreeArchiveWriter::Cancelled& cancelled,
         const XRWTreeArchiveWriter::Progress& progress, XRWTreeOutcome& outcome)
        : m_options(options)
        , m_output(output)
        , m_cancelled(cancelled)
        , m_progress(progress)
        , m_outcome(outcome) {
        for (std::string pattern : options.excludes) {
            bool anchored = false;
            while (pattern.size() > 2 && pattern.compare(0, 2, "./") == 0) {
                pattern.erase(0, 2);
                anchored = true;
            }
            while (pattern.size() > 1 && pattern.back() == '/') {
                pattern.pop_back();
            }
            if (!pattern.empty()) {
                anchored = anchored || pattern.find('/') != std::string::npos;
                m_excludes.push_back({std::move(pattern), anchored});
            }
        }
    }

    // A run that failed closes its archive with the output cut off, so that the end of an
    // unfinished archive is never written. (archive_write_fail would do it too, but then
    // libarchive keeps its output buffer.)
    ~Walk() {
        if (m_archive && !m_closed) {
            m_discarding = true;
            archive_write_close(m_archive.get());
        }
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    void run();
    std::exception_ptr thrown() const { return m_thrown; }

private:
    static la_ssize_t writeBlock(archive* handle, void* client, const void* buffer, size_t length);
    bool emit(archive* handle, const void* buffer, std::size_t length);
    // The archive writer and the disk reader, set up for a walk; false when one failed.
    bool openArchive();
    bool openZstd(std::size_t block);
    bool compress(archive* handle, const void* buffer, std::size_t length, bool end);

    // Keeps the first failure: what fails afterwards as a consequence does not replace its code or
    // text. It returns false so that callers can record and stop in one statement.
    bool fail(int code, std::string text) {
        if (m_outcome.code == 0) {
            m_outcome.code = code;
            m_outcome.error = std::move(text);
        }
        return false;
    }
    void warn(const std::string& archiveName, const std::string& text) {
        m_outcome.warnings.push_back(XRWTreeEntryName::display(archiveName) + ": " + text);
    }
    // Chooses the most direct cause. An exception or a refusal from the output function comes
    // before libarchive's own text, which would only repeat that the write failed.
    bool archiveFailed(const std::string& archiveName) {
        if (m_thrown) {
            return fail(EIO, "output failed");
        }
        if (!m_outputError.empty()) {
            return fail(EIO, m_outputError);
        }
        const char* text = archive_error_string(m_archive.get());
        return fail(EIO, XRWTreeEntryName::display(archiveName) + ": cannot write the entry: " +
                             (text != nullptr ? text : "archive error"));
    }
    bool checkCancelled() {
        if (m_cancelled && m_cancelled()) {
            return fail(ECANCELED, "cancelled");
        }
        return true;
    }
    bool excluded(const char* name, const std::string& archiveName) const {
        for (const auto& pattern : m_excludes) {
            const bool whole = pattern.anchored;
            if (::fnmatch(pattern.glob.c_str(), whole ? archiveName.c_str() : name,
                          whole ? FNM_PATHNAME : 0) == 0) {
                return true;
            }
        }
        return false;
    }
    void reportProgress() {
        if (m_progress) {
            m_progress(m_done, m_total);
        }
    }

    void scan(int directory, std::unordered_set<FileKey, FileKeyHash>& seen,
              const std::string& parentName);
    bool child(int directory, const std::string& name, const std::string& parentName);
    bool directoryEntry(int directory, const std::string& name, const std::string& archiveName,
                        const struct stat& status);
    bool fileEntry(int directory, const std::string& name, const std::string& archiveName,
                   const struct stat& status);
    bool otherEntry(int directory, const std::string& name, const std::string& archiveName,
                    const struct stat& status);
    bool hardLinkEntry(const std::string& archiveName, const struct stat& status);
    bool describe(int descriptor, const std::string& source, const std::string& archiveName,
                  const struct stat& status);
    bool writeHeader(const std::string& archiveName);
    bool feed(const void* data, std::size_t size, const std::string& archiveName);
    bool feedZeros(std::uint64_t count, const std::string& archiveName);
    // A regular file's entry: its header (with its data extents when it has holes), then its
    // data, with a warning when it could not be read to its end or changed while read.
    bool contents(int descriptor, const std::string& archiveName, const struct stat& status);
    // The data extents (offset, length) of a file of `size` bytes; one covering all of it
    // unless it has holes. Holes found are declared in the current entry.
    std::vector<Extent> dataExtents(int descriptor, std::uint64_t size, blkcnt_t blocks);
    // Feeds the bytes of `extent`, after the zeros from `fed` to its start, advancing `fed`.
    // A read that gives less ends the file early (`stopped`, with `readError` when it failed).
    bool feedExtent(int descriptor, const Extent& extent, const std::string& archiveName,
                    std::uint64_t& fed, bool& stopped, std::string& readError);

    // The children of the root have an empty parent name, so they are stored as "src" and not
    // "./src"; below that, "src" and "a.c" give "src/a.c". Exclude patterns and hard link targets
    // rely on this form.
    static std::string childName(const std::string& parentName, const std::string& name) {
        return parentName.empty() ? name : parentName + "/" + name;
    }
    // Names an entry through the open descriptor of its parent, so renaming a directory further up
    // does not lead the path elsewhere. Descriptor 5 and "a" give "/proc/self/fd/5/a"; an empty
    // name gives the directory itself. It needs /proc to be mounted.
    static std::string procPath(int directory, const std::string& name) {
        std::string path = "/proc/self/fd/" + std::to_string(directory);
        if (!name.empty()) {
            path += "/" + name;
        }
        return path;
    }

    const XRWTreeArchiveWriter::Options& m_options;
    const XRWTreeArchiveWriter::Output& m_output;
    const XRWTreeArchiveWriter::Cancelled& m_cancelled;
    const XRWTreeArchiveWriter::Progress& m_progress;
    XRWTreeOutcome& m_outcome;
    struct Exclude {
        std::string glob;
        bool anchored; // matched against the whole name below the root
    };
    std::vector<Exclude> m_excludes;

    std::unique_ptr<archive, ArchiveFree> m_archive;
    std::unique_ptr<archive, DiskFree> m_disk;
    std::unique_ptr<archive_entry, EntryFree> m_entry;
    std::unique_ptr<ZSTD_CCtx, ZstdFree> m_zstd;
    // Compressed output gathered over several calls of compress(); the first m_compressedFill
    // bytes are waiting to be handed on.
    std::vector<char> m_compressed;
    std::size_t m_compressedFill = 0;
    // The archive name under which a file with several links was first stored. It is added only
    // after that entry's header was written, so a later hard link never refers to a name that was
    // left out.
    std::unordered_map<FileKey, std::string, FileKeyHash> m_links;
    std::vector<char> m_buffer;
    dev_t m_rootDevice = 0;
    // Counts the zeros fed for holes and padding as well as the bytes read, because scan() adds up
    // full file sizes. The outcome's dataBytes counts only bytes that were read.
    std::uint64_t m_done = 0;
    std::uint64_t m_total = 0;
    std::string m_outputError;
    // An exception of the output function, kept here until write() can throw it again.
    std::exception_ptr m_thrown;
    bool m_closed = false;
    bool m_discarding = false;
    bool m_skipped = false; // describe() left the entry out
};

// Hands one piece to the output function. archiveBytes grows only after the piece was accepted,
// and with zstd it counts compressed bytes.
bool Walk::emit(archive* handle, const void* buffer, std::size_t length) {
    std::string reason;
    bool written = false;
    // The call arrives through libarchive's C code, which an exception must not cross. It is
    // stored, and libarchive is told of an ordinary error so that the walk unwinds by return
    // values.
    try {
        written = m_output(buffer, length, reason);
    } catch (...) {
        m_thrown = std::current_exception();
        archive_set_error(handle, EIO, "output failed");
        return false;
    }
    if (!written) {
        m_outputError = reason.empty() ? "cannot write the archive" : reason;
        archive_set_error(handle, EIO, "%s", m_outputError.c_str());
        return false;
    }
    m_outcome.archiveBytes += length;
    return true;
}

// Compresses `length` bytes (none with `end`, which closes the frame with its content
// checksum), handing the output on in pieces of the block size.
bool Walk::compress(archive* handle, const void* buffer, std::size_t length, bool end) {
    ZSTD_inBuffer input{buffer, length, 0};
    for (;;) {
        // The output continues behind what earlier calls left, so many small blocks from
        // libarchive do not become many small pieces for the output function.
        ZSTD_outBuffer output{m_compressed.data() + m_compressedFill,
                              m_compressed.size() - m_compressedFill, 0};
        const std::size_t left = ::ZSTD_compressStream2(m_zstd.get(), &output, &input,
                                                        end ? ZSTD_e_end : ZSTD_e_continue);
        if (::ZSTD_isError(left)) {
            archive_set_error(handle, EIO, "zstd: %s", ::ZSTD_getErrorName(left));
            return false;
        }
        m_compressedFill += output.pos;
        // When ending, zstd returns 0 once the whole frame has been flushed. Otherwise the call is
        // done when all input was taken, although zstd may still hold part of it internally.
        const bool finished = end ? left == 0 : input.pos == input.size;
        // Full pieces are handed on; a shorter one goes out only at the end of the frame. With a
        // 512-byte buffer, 300 bytes wait until 212 more have come, then 512 are emitted.
        if (m_compressedFill == m_compressed.size() || (finished && end)) {
            if (m_compressedFill > 0 && !emit(handle, m_compressed.data(), m_compressedFill)) {
                return false;
            }
            m_compressedFill = 0;
        }
        if (finished) {
            return true;
        }
    }
}

// Called by libarchive for each block of the archive. It returns the whole length or -1, never a
// partial count. While discarding it reports success without passing anything on, so that closing
// can finish.
la_ssize_t Walk::writeBlock(archive* handle, void* client, const void* buffer, size_t length) {
    auto* walk = static_cast<Walk*>(client);
    if (walk->m_discarding) {
        return static_cast<la_ssize_t>(length);
    }
    const bool written = walk->m_zstd ? walk->compress(handle, buffer, length, false)
                                      : walk->emit(handle, buffer, length);
    return written ? static_cast<la_ssize_t>(length) : -1;
}

// Archives the root as "./" and then its children. Trouble with the root itself fails the run,
// whereas the same trouble with an entry below it is often only a warning.
void Walk::run() {
    XRWDescriptor root(
        ::open(m_options.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (!root.valid()) {
        const int error = errno;
        fail(error, "cannot open the directory " + XRWTreeEntryName::display(m_options.root) +
                        ": " + systemError(error));
        return;
    }
    struct stat status {};
    if (::fstat(root.get(), &status) != 0) {
        const int error = errno;
        fail(error, "cannot examine " + XRWTreeEntryName::display(m_options.root) + ": " +
                        systemError(error));
        return;
    }
    m_rootDevice = status.st_dev;

    // The scan comes before the archive is opened, so that the first progress report already has
    // the total. Without scanTotal the total stays 0.
    if (m_options.scanTotal) {
        std::unordered_set<FileKey, FileKeyHash> seen;
        scan(root.get(), seen, "");
        if (m_outcome.code != 0) {
            return;
        }
    }
    if (!openArchive()) {
        return;
    }
    reportProgress();
    if (!checkCancelled() || !describe(-1, procPath(root.get(), ""), "./", status) ||
        !writeHeader("./")) {
        return;
    }
    std::vector<std::string> names;
    if (const int error = listDirectory(root.get(), names)) {
        fail(error, "cannot read the directory " + XRWTreeEntryName::display(m_options.root) +
                        ": " + systemError(error));
        return;
    }
    for (const auto& name : names) {
        if (!child(root.get(), name, "")) {
            return;
        }
    }
    // Closing sends the end-of-archive blocks through writeBlock(), so the zstd frame may be ended
    // only afterwards; ended earlier, those blocks would fall outside it. m_closed is set whatever
    // the result, so that ~Walk does not close the archive again.
    const int closed = archive_write_close(m_archive.get());
    m_closed = true;
    if (closed != ARCHIVE_OK || (m_zstd && !compress(m_archive.get(), nullptr, 0, true))) {
        archiveFailed(".");
        return;
    }
    reportProgress();
}

bool Walk::openArchive() {
    m_archive.reset(archive_write_new());
    m_disk.reset(archive_read_disk_new());
    m_entry.reset(archive_entry_new());
    if (!m_archive || !m_disk || !m_entry) {
        return fail(ENOMEM, "cannot set up the archive writer: out of memory");
    }
    archive* out = m_archive.get();
    // Extended attributes in the SCHILY form only, which GNU tar reads too.
    if (archive_write_set_format_pax(out) != ARCHIVE_OK ||
        archive_write_set_format_option(out, "pax", "xattrheader", "SCHILY") != ARCHIVE_OK) {
        return fail(EINVAL,
                    std::string("cannot set up the pax format: ") + archive_error_string(out));
    }
    // Raises a small block size to 512 bytes. The upper limit of 1 << 24, or 16777216 bytes, is
    // applied where the value is used: 100 becomes 512, and 32 MiB becomes 16 MiB.
    const std::size_t block = std::max<std::size_t>(512, m_options.blockSize);
    // Must come before the archive is opened, because writeBlock() decides by m_zstd whether a
    // block is compressed.
    if (m_options.compression == XRWTreeArchiveWriter::Compression::Zstd && !openZstd(block)) {
        return false;
    }
    archive_write_set_bytes_per_block(out, static_cast<int>(std::min<std::size_t>(block, 1 << 24)));
    // A value of 1 leaves the last block at its own length instead of padding it to the full block
    // size.
    archive_write_set_bytes_in_last_block(out, 1);
    if (archive_write_open(out, this, nullptr, &Walk::writeBlock, nullptr) != ARCHIVE_OK) {
        archiveFailed(".");
        return false;
    }
    archive* disk = m_disk.get();
    // Symbolic links are described as links and not followed. Holes are left to dataExtents(),
    // which declares them in the entry itself, so libarchive's search for them is turned off. The
    // standard lookup supplies the user and group names, also for hardLinkEntry().
    archive_read_disk_set_symlink_physical(disk);
    archive_read_disk_set_behavior(disk, ARCHIVE_READDISK_NO_FFLAGS | ARCHIVE_READDISK_NO_SPARSE);
    archive_read_disk_set_standard_lookup(disk);
    m_buffer.resize(kReadChunk);
    return true;
}

// Compressed here rather than by a libarchive filter, so that each frame carries its content
// checksum (as the zstd command writes by default) and a restore can tell a damaged archive.
bool Walk::openZstd(std::size_t block) {
    // The worker count is set only when threads were asked for. A zstd library built without
    // threads rejects the setting, and the run then fails here, before any output.
    m_zstd.reset(::ZSTD_createCCtx());
    const int level = m_options.zstdLevel;
    if (!m_zstd ||
        ::ZSTD_isError(::ZSTD_CCtx_setParameter(m_zstd.get(), ZSTD_c_compressionLevel, level)) ||
        ::ZSTD_isError(::ZSTD_CCtx_setParameter(m_zstd.get(), ZSTD_c_checksumFlag, 1)) ||
        (m_options.zstdThreads > 0 &&
         ::ZSTD_isError(
             ::ZSTD_CCtx_setParameter(m_zstd.get(), ZSTD_c_nbWorkers, m_options.zstdThreads)))) {
        return fail(EINVAL, "cannot set up zstd compression at level " + std::to_string(level));
    }
    m_compressed.resize(std::min<std::size_t>(block, 1 << 24));
    return true;
}

// Adds up the sizes for the progress total, with the same exclude and file system rules as the
// walk. Errors are passed over without a warning: the total is only an estimate, and the walk
// reports the same trouble when it meets it.
void Walk::scan(int directory, std::unordered_set<FileKey, FileKeyHash>& seen,
                const std::string& parentName) {
    std::vector<std::string> names;
    if (listDirectory(directory, names) != 0) {
        return;
    }
    for (const auto& name : names) {
        const std::string archiveName = childName(parentName, name);
        struct stat status {};
        if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            excluded(name.c_str(), archiveName)) {
            continue;
        }
        if (S_ISREG(status.st_mode)) {
            // A file with several names is counted at the first one only, as its data is stored
            // once: 1000 bytes under three names add 1000 to the total.
            if (status.st_nlink > 1 && !seen.insert({status.st_dev, status.st_ino}).second) {
                continue;
            }
            m_total += static_cast<std::uint64_t>(status.st_size);
        } else if (S_ISDIR(status.st_mode) &&
                   (!m_options.oneFileSystem || status.st_dev == m_rootDevice)) {
            XRWDescriptor sub(
                ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid()) {
                scan(sub.get(), seen, archiveName);
            }
        }
    }
}

// Archives one name and, for a directory, everything below it. True means that the walk goes on,
// even when this entry was left out with a warning.
bool Walk::child(int directory, const std::string& name, const std::string& parentName) {
    if (!checkCancelled()) {
        return false;
    }
    const std::string archiveName = childName(parentName, name);
    struct stat status {};
    if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            warn(archiveName, "vanished before it was read; not archived");
            return true;
        }
        if (entryOnly(error)) {
            warn(archiveName, "cannot examine: " + systemError(error) + "; not archived");
            return true;
        }
        return fail(error, XRWTreeEntryName::display(archiveName) +
                               ": cannot examine: " + systemError(error));
    }
    // An excluded directory is never opened, so all it holds is left out with it, without a
    // warning.
    if (excluded(name.c_str(), archiveName)) {
        return true;
    }
    // Directories are kept out because their link count commonly exceeds 1 without a second name.
    // When the lookup finds nothing, this is the first name met, and the entry is written in full.
    if (!S_ISDIR(status.st_mode) && status.st_nlink > 1) {
        const auto found = m_links.find({status.st_dev, status.st_ino});
        if (found != m_links.end()) {
            return hardLinkEntry(archiveName, status);
        }
    }
    switch (status.st_mode & S_IFMT) {
    case S_IFDIR:
        return directoryEntry(directory, name, archiveName, status);
    case S_IFREG:
        return fileEntry(directory, name, archiveName, status);
    case S_IFLNK:
    case S_IFIFO:
    case S_IFCHR:
    case S_IFBLK:
        return otherEntry(directory, name, archiveName, status);
    default:
        warn(archiveName, "a socket; not archived");
        return true;
    }
}

// Fills m_entry with the metadata of one entry, read through `descriptor` or, when that is -1,
// through the path `source`. True does not mean that the entry is ready: callers must test
// m_skipped before writing a header.
bool Walk::describe(int descriptor, const std::string& source, const std::string& archiveName,
                    const struct stat& status) {
    m_skipped = false;
    archive_entry* entry = m_entry.get();
    archive_entry_clear(entry);
    archive_entry_copy_pathname(entry, archiveName.c_str());
    archive_entry_copy_sourcepath(entry, source.c_str());
    const int result = archive_read_disk_entry_from_file(m_disk.get(), entry, descriptor, &status);
    if (result < ARCHIVE_WARN) {
        const char* text = archive_error_string(m_disk.get());
        const std::string reason = text != nullptr ? text : "error";
        // After a fatal result the disk reader cannot be used for further entries, so the run
        // ends. The root may not be left out either, since everything else lies below it.
        if (result != ARCHIVE_FATAL && archiveName != "./") {
            // An odd entry (a /proc link that cannot be read): left out, the rest goes on.
            warn(archiveName, "cannot read its metadata: " + reason + "; not archived");
            m_skipped = true;
            return true;
        }
        return fail(EIO, XRWTreeEntryName::display(archiveName) +
                             ": cannot read its metadata: " + reason);
    }
    if (result == ARCHIVE_WARN) {
        const char* text = archive_error_string(m_disk.get());
        warn(archiveName, std::string("metadata incomplete: ") + (text != nullptr ? text : ""));
    }
    // The name given, not one derived from the source path.
    archive_entry_copy_pathname(entry, archiveName.c_str());
    // Times before 1970 with a fraction, written as POSIX reads them.
    std::int64_t seconds = 0;
    long nanoseconds = 0;
    XRWTreeMetadataApplier::toArchive(status.st_mtim, seconds, nanoseconds);
    archive_entry_set_mtime(entry, static_cast<time_t>(seconds), nanoseconds);
    // Access and change times are converted only when the entry already has them, so this step
    // adds no time of its own.
    if (archive_entry_atime_is_set(entry)) {
        XRWTreeMetadataApplier::toArchive(status.st_atim, seconds, nanoseconds);
        archive_entry_set_atime(entry, static_cast<time_t>(seconds), nanoseconds);
    }
    if (archive_entry_ctime_is_set(entry)) {
        XRWTreeMetadataApplier::toArchive(status.st_ctim, seconds, nanoseconds);
        archive_entry_set_ctime(entry, static_cast<time_t>(seconds), nanoseconds);
    }
    return true;
}

// Writes the header of m_entry. libarchive's results fall with severity, from 0 for OK to -20 for
// a warning and -25 or -30 for failures, so anything below ARCHIVE_WARN stops the run. The entry
// count includes directories, hard links and the root.
bool Walk::writeHeader(const std::string& archiveName) {
    const int result = archive_write_header(m_archive.get(), m_entry.get());
    if (result < ARCHIVE_WARN) {
        return archiveFailed(archiveName);
    }
    if (result == ARCHIVE_WARN) {
        // A name that is not text in the locale's character set is stored as its bytes
        // (hdrcharset=BINARY): not damage, so not a warning.
        const char* text = archive_error_string(m_archive.get());
        if (text == nullptr || std::strncmp(text, "Can't translate", 15) != 0) {
            warn(archiveName, text != nullptr ? text : "written with a warning");
        }
    }
    ++m_outcome.entries;
    return true;
}

// Writes a further name of a file that is already in the archive. The caller must have found the
// file in m_links, as at() throws otherwise. Extended attributes are not read again, since they
// belong to the file and went with its first name.
bool Walk::hardLinkEntry(const std::string& archiveName, const struct stat& status) {
    archive_entry* entry = m_entry.get();
    archive_entry_clear(entry);
    archive_entry_copy_pathname(entry, archiveName.c_str());
    archive_entry_copy_stat(entry, &status);
    const char* user = archive_read_disk_uname(m_disk.get(), status.st_uid);
    const char* group = archive_read_disk_gname(m_disk.get(), status.st_gid);
    if (user != nullptr) {
        archive_entry_copy_uname(entry, user);
    }
    if (group != nullptr) {
        archive_entry_copy_gname(entry, group);
    }
    archive_entry_copy_hardlink(entry, m_links.at({status.st_dev, status.st_ino}).c_str());
    // The copied stat holds the file's real size. It is reset because the data is stored under the
    // first name and none follows this header.
    archive_entry_set_size(entry, 0);
    return writeHeader(archiveName);
}

// Opens the directory without following a link, writes its entry, then walks its children through
// the same descriptor. A directory swapped for something else since child() examined it is left
// out with a warning.
bool Walk::directoryEntry(int directory, const std::string& name, const std::string& archiveName,
                          const struct stat& examined) {
    XRWDescriptor sub(
        ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
            warn(archiveName, "vanished or was replaced before it was read; not archived");
            return true;
        }
        if (entryOnly(error)) {
            warn(archiveName,
                 "cannot open the directory: " + systemError(error) + "; not archived");
            return true;
        }
        return fail(error, XRWTreeEntryName::display(archiveName) +
                               ": cannot open the directory: " + systemError(error));
    }
    // Examined again through the descriptor, so that the stored mode, owner and times are those of
    // the directory that was opened.
    struct stat status = examined;
    if (::fstat(sub.get(), &status) != 0) {
        const int error = errno;
        return fail(error, XRWTreeEntryName::display(archiveName) +
                               ": cannot examine: " + systemError(error));
    }
    // The stored name ends in a slash. Warnings and the names of the children are built from the
    // name without it, or they would hold two slashes.
    if (!describe(-1, procPath(directory, name), archiveName + "/", status)) {
        return false;
    }
    if (m_skipped) {
        return true;
    }
    if (!writeHeader(archiveName + "/")) {
        return false;
    }
    // Checked after the header, so a mount point is kept as an empty directory and only what is
    // mounted on it is left out.
    if (m_options.oneFileSystem && status.st_dev != m_rootDevice) {
        warn(archiveName, "on another file system; its contents are not archived");
        return true;
    }
    std::vector<std::string> names;
    if (const int error = listDirectory(sub.get(), names)) {
        if (entryOnly(error)) {
            warn(archiveName, "cannot read the directory: " + systemError(error) +
                                  "; its contents are not archived");
            return true;
        }
        return fail(error, XRWTreeEntryName::display(archiveName) +
                               ": cannot read the directory: " + systemError(error));
    }
    // Each level keeps its descriptor open until its children are done, so the depth is limited by
    // the number of descriptors the process may hold. Reaching that limit fails the run and does
    // not quietly shorten the archive.
    for (const auto& childName : names) {
        if (!child(sub.get(), childName, archiveName)) {
            return false;
        }
    }
    return true;
}

// Handles symbolic links, FIFOs and device nodes. They are described by path and never opened,
// because opening a FIFO can wait for a writer and opening a device can act on it.
bool Walk::otherEntry(int directory, const std::string& name, const std::string& archiveName,
                      const struct stat& status) {
    if (!describe(-1, procPath(directory, name), archiveName, status)) {
        return false;
    }
    if (m_skipped) {
        return true;
    }
    // A link without its target could not be restored, so this is checked before the header is
    // written.
    if (S_ISLNK(status.st_mode) && archive_entry_symlink(m_entry.get()) == nullptr) {
        warn(archiveName, "vanished before its target was read; not archived");
        return true;
    }
    if (!writeHeader(archiveName)) {
        return false;
    }
    // These kinds can have several names too; a second name of the same symbolic link is then
    // stored as a hard link to the first.
    if (status.st_nlink > 1) {
        m_links.emplace(FileKey{status.st_dev, status.st_ino}, archiveName);
    }
    return true;
}

bool Walk::fileEntry(int directory, const std::string& name, const std::string& archiveName,
                     const struct stat& examined) {
    // The name may have been replaced since child() examined it. O_NOFOLLOW refuses a symbolic
    // link, and O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG check below
    // then turns away.
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    XRWDescriptor file(::openat(directory, name.c_str(), flags | O_NOATIME));
    // O_NOATIME spares the file's access time, but the kernel grants it only to the owner or a
    // privileged process. For other readable files the open is repeated without it.
    if (!file.valid() && errno == EPERM) {
        file.reset(::openat(directory, name.c_str(), flags));
    }
    if (!file.valid()) {
        const int error = errno;
        if (error == ENOENT || error == ELOOP) {
            warn(archiveName, "vanished or was replaced before it was read; not archived");
            return true;
        }
        if (entryOnly(error)) {
            warn(archiveName, "cannot open: " + systemError(error) + "; not archived");
            return true;
        }
        return fail(error, XRWTreeEntryName::display(archiveName) +
                               ": cannot open: " + systemError(error));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        const int error = errno;
        return fail(error, XRWTreeEntryName::display(archiveName) +
                               ": cannot examine: " + systemError(error));
    }
    if (!S_ISREG(status.st_mode)) {
        warn(archiveName, "replaced by another kind of file before it was read; not archived");
        return true;
    }
    // A different inode means the name was replaced after child() searched m_links, so that search
    // was for another file. It is repeated for the file now open, which may already be archived.
    if (status.st_ino != examined.st_ino && status.st_nlink > 1) {
        const auto found = m_links.find({status.st_dev, status.st_ino});
        if (found != m_links.end()) {
            return hardLinkEntry(archiveName, status);
        }
    }
    if (!describe(file.get(), procPath(directory, name), archiveName, status)) {
        return false;
    }
    if (m_skipped) {
        return true;
    }
    return contents(file.get(), archiveName, status);
}

// Passes data to the current entry, repeating after a partial write. When libarchive accepts 0
// bytes the entry takes no more, and the rest is dropped without an error.
bool Walk::feed(const void* data, std::size_t size, const std::string& archiveName) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const la_ssize_t written = archive_write_data(m_archive.get(), bytes, size);
        if (written < 0) {
            return archiveFailed(archiveName);
        }
        if (written == 0) {
            break;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Feeds `count` zeros in steps of at most 1 MiB: 2.5 MiB go out as 1, 1 and 0.5 MiB. Cancellation
// is checked after each step, so a huge hole does not hold up a cancel. A count of 0 writes
// nothing.
bool Walk::feedZeros(std::uint64_t count, const std::string& archiveName) {
    static const std::vector<char> zeros(kReadChunk, 0);
    while (count > 0) {
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, kReadChunk));
        if (!feed(zeros.data(), step, archiveName)) {
            return false;
        }
        count -= step;
        m_done += step;
        if (!checkCancelled()) {
            return false;
        }
    }
    return true;
}

// Must run before the header is written, as it changes m_entry. The extents returned are ascending
// and do not overlap, which feedExtent() depends on.
std::vector<Extent> Walk::dataExtents(int descriptor, std::uint64_t size, blkcnt_t blocks) {
    std::vector<Extent> extents;
    bool sparse = false;
    // st_blocks counts units of 512 bytes. A file of 1048576 bytes with 8 blocks has only 4096
    // bytes allocated, so it is searched for holes; a fully allocated file skips the search.
    if (size > 0 && static_cast<std::uint64_t>(blocks) * 512 < size) {
        sparse = true;
        off_t position = 0;
        while (static_cast<std::uint64_t>(position) < size) {
            // For 1048576 bytes with data at 0 to 4096 and at 524288 to 528384, the loop finds (0,
            // 4096) and (524288, 4096). The next search, from 528384, ends with ENXIO: only a hole
            // is left. Any other error, as from a file system without this search, makes the whole
            // file one extent.
            const off_t data = ::lseek(descriptor, position, SEEK_DATA);
            if (data < 0) {
                if (errno != ENXIO) {
                    sparse = false;
                }
                break;
            }
            off_t hole = ::lseek(descriptor, data, SEEK_HOLE);
            if (hole < 0) {
                sparse = false;
                break;
            }
            // The file may have grown since it was examined, so an extent is cut at the size that
            // goes into the header.
            hole = std::min<off_t>(hole, static_cast<off_t>(size));
            if (hole > data) {
                extents.emplace_back(data, hole - data);
            }
            position = hole;
        }
        // Fewer blocks than the size suggests need not mean holes. When the search finds data from
        // start to end, the file is stored as an ordinary one.
        if (sparse && extents.size() == 1 && extents[0].first == 0 && extents[0].second == size) {
            sparse = false;
        }
    }
    if (!sparse) {
        // Replaces whatever a broken-off search had collected. An empty file gets the extent (0,
        // 0), for which nothing is read.
        extents.assign(1, {0, size});
        return extents;
    }
    archive_entry* entry = m_entry.get();
    archive_entry_sparse_clear(entry);
    for (const auto& extent : extents) {
        archive_entry_sparse_add_entry(entry, static_cast<la_int64_t>(extent.first),
                                       static_cast<la_int64_t>(extent.second));
    }
    if (extents.empty() || extents.back().first + extents.back().second < size) {
        // A file that ends in a hole: a last, empty extent at the end keeps its size.
        archive_entry_sparse_add_entry(entry, static_cast<la_int64_t>(size), 0);
    }
    return extents;
}

// On entry `fed` must not lie beyond the extent's start, or the unsigned difference would wrap
// round. The hole before the extent is fed as zeros because libarchive expects a sparse entry's
// data at its full length and leaves out the declared holes itself.
bool Walk::feedExtent(int descriptor, const Extent& extent, const std::string& archiveName,
                      std::uint64_t& fed, bool& stopped, std::string& readError) {
    if (!feedZeros(extent.first - fed, archiveName)) {
        return false;
    }
    fed = extent.first;
    std::uint64_t remaining = extent.second;
    while (remaining > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, m_buffer.size()));
        // Reads at an explicit offset, since the search in dataExtents() has moved the
        // descriptor's own position.
        const ssize_t got = ::pread(descriptor, m_buffer.data(), want, static_cast<off_t>(fed));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            if (!entryOnly(error)) {
                return fail(error, XRWTreeEntryName::display(archiveName) +
                                       ": cannot read: " + systemError(error));
            }
            // The header is written: the rest of the entry is zeros, as tar pads it.
            readError = "cannot be read from byte " + std::to_string(fed) + ": " +
                        systemError(error) + "; padded with zeros";
            stopped = true;
            return true;
        }
        // The end of the file before the end of the extent means that it shrank. The caller pads
        // what is missing.
        if (got == 0) {
            stopped = true;
            return true;
        }
        if (!feed(m_buffer.data(), static_cast<std::size_t>(got), archiveName)) {
            return false;
        }
        fed += static_cast<std::uint64_t>(got);
        remaining -= static_cast<std::uint64_t>(got);
        m_done += static_cast<std::uint64_t>(got);
        m_outcome.dataBytes += static_cast<std::uint64_t>(got);
        reportProgress();
        if (!checkCancelled()) {
            return false;
        }
    }
    return true;
}

// The header fixes the entry's size, so exactly that many bytes must follow, whatever happens to
// the file meanwhile. Bytes appended after it was examined are not read.
bool Walk::contents(int descriptor, const std::string& archiveName, const struct stat& status) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const std::vector<Extent> extents = dataExtents(descriptor, size, status.st_blocks);
    if (!writeHeader(archiveName)) {
        return false;
    }
    if (status.st_nlink > 1) {
        m_links.emplace(FileKey{status.st_dev, status.st_ino}, archiveName);
    }
    ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::uint64_t fed = 0;
    bool shrank = false;
    std::string readError;
    for (const auto& extent : extents) {
        if (!feedExtent(descriptor, extent, archiveName, fed, shrank, readError)) {
            return false;
        }
        if (shrank) {
            break;
        }
    }
    // Fills the entry up to its declared size. It covers a hole at the end as well as data that
    // could not be read: a file of 10000 bytes that stopped at 6000 gets 4000 zeros.
    if (!feedZeros(size - fed, archiveName)) {
        return false;
    }
    struct stat after {};
    // A read error also sets `shrank`, so it is tested first to give the more exact warning. The
    // last comparison includes the change time, which notices a write even if the modification
    // time was set back afterwards.
    if (!readError.empty()) {
        warn(archiveName, readError);
    } else if (shrank) {
        warn(archiveName, "shrank while it was read; padded with zeros");
    } else if (::fstat(descriptor, &after) == 0 &&
               (after.st_size != status.st_size || !sameTime(after.st_mtim, status.st_mtim) ||
                !sameTime(after.st_ctim, status.st_ctim))) {
        warn(archiveName, "changed while it was read");
    }
    reportProgress();
    return true;
}

} // namespace

XRWTreeArchiveWriter::XRWTreeArchiveWriter(Options options, Output output)
    : m_options(std::move(options))
    , m_output(std::move(output)) {}

XRWTreeOutcome XRWTreeArchiveWriter::write() {
    XRWTreeOutcome outcome;
    std::exception_ptr thrown;
    {
        // The inner block ends the Walk before the outcome is returned or an exception is thrown
        // again. Its destructor closes an unfinished archive and still uses the callbacks and the
        // outcome it refers to.
        Walk walk(m_options, m_output, m_cancelled, m_progress, outcome);
        walk.run();
        thrown = walk.thrown();
    }
    // An exception of the output function reaches the caller of write() as it was thrown, in place
    // of an outcome.
    if (thrown) {
        std::rethrow_exception(thrown);
    }
    return outcome;
}

} // namespace XRW
