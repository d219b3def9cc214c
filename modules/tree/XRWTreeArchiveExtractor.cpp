// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeArchiveExtractor.h"

#include "modules/tree/XRWTarStreamCheck.h"
#include "modules/tree/XRWTreeDecompressor.h"
#include "modules/tree/XRWTreeEntryMetadata.h"
#include "modules/tree/XRWTreeEntryName.h"
#include "modules/tree/XRWTreeSelection.h"
#include "xrw/fs/XRWCleanupRegistry.h"
#include "xrw/fs/XRWProcessUmask.h"
#include "xrw/fs/XRWStagingName.h"
#include "xrw/runtime/XRWDescriptor.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <set>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace XRW {

namespace {

// The most directories kept open above the entry being restored.
constexpr std::size_t kOpenDirectories = 64;

struct ReadFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};

std::string systemError(int error) {
    return std::strerror(error);
}

using Inodes = std::set<std::pair<dev_t, ino_t>>;

// Removes what is not a directory in `directory`, and names the first directory found in it
// that is not in `stuck` (empty: none left).
std::string removeFilesUpToADirectory(int directory, const Inodes& stuck) {
    const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        if (copy >= 0) {
            ::close(copy);
        }
        return std::string();
    }
    ::rewinddir(dir);
    std::string descend;
    while (const dirent* item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) {
            continue;
        }
        struct stat status {};
        if (::fstatat(directory, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (!S_ISDIR(status.st_mode)) {
            ::unlinkat(directory, item->d_name, 0); // what cannot go is passed over
        } else if (stuck.count({status.st_dev, status.st_ino}) == 0) {
            descend = item->d_name;
            break;
        }
    }
    ::closedir(dir);
    return descend;
}

// Removes everything below directory `top`, depth first, holding two descriptors at a time
// however deep the tree is. Directories are made searchable first (restored modes may
// forbid it); what cannot be removed is left and passed over. (The cleanup registry's
// removeTree keeps a fixed stack and leaves directories whose modes forbid it, as a
// remover that may run in a signal handler must; a restored tree needs neither limit.)
void removeContents(int top) {
    XRWDescriptor current(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> names;
    Inodes stuck;
    for (std::size_t round = 0; current.valid() && round < 100000000; ++round) {
        const std::string descend = removeFilesUpToADirectory(current.get(), stuck);
        if (!descend.empty()) {
            // Best effort: when it fails, opening it below fails too and it is passed over.
            if (::fchmodat(current.get(), descend.c_str(), 0700, 0) != 0) {
                // nothing more to do here
            }
            XRWDescriptor child(::openat(current.get(), descend.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) {
                struct stat status {};
                if (::fstatat(current.get(), descend.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
                    stuck.insert({status.st_dev, status.st_ino});
                }
                continue;
            }
            names.push_back(descend);
            current = std::move(child);
            continue;
        }
        if (names.empty()) {
            break;
        }
        // Emptied as far as it goes: back up, and remove it (or pass it over from now on).
        struct stat self {};
        ::fstat(current.get(), &self);
        XRWDescriptor parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const std::string name = names.back();
        names.pop_back();
        current = std::move(parent);
        if (current.valid() && ::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0) {
            stuck.insert({self.st_dev, self.st_ino});
        }
    }
}

// Makes a new directory, mode 0700, in `parent` under a name of XRWStagingName for
// `finalName`, and sets `name` to it. With `registered`, it is in XRWCleanupRegistry (as a
// Directory; its id in `cleanupId`) before it exists, so that a fatal signal between the two
// leaves nothing behind. 0, or the errno of the failure.
int makeStagingDirectory(int parent, const std::string& finalName, bool registered,
                         std::string& name, int& cleanupId) {
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        const std::string candidate = XRWStagingName::make(finalName);
        const int id = registered ? XRWCleanupRegistry::add(parent, candidate.c_str(),
                                                            XRWCleanupRegistry::Kind::Directory)
                                  : -1;
        if (::mkdirat(parent, candidate.c_str(), 0700) != 0) {
            error = errno;
            XRWCleanupRegistry::forget(id);
            continue;
        }
        name = candidate;
        cleanupId = id;
        return 0;
    }
    return error;
}

// A directory whose metadata is applied once nothing more is restored into it: what its
// entry said, or nothing for a directory made because an entry needed it. The run keeps
// one for each directory above the entry being restored (as tar does), not one for every
// directory of the archive.
struct Deferred {
    std::string component; // its last name component
    bool described = false;
    XRWTreeEntryMetadata metadata;
};

// One run of XRWTreeArchiveExtractor::extract(). The destructor removes what was restored
// unless the run was committed.
class Restore {
public:
    Restore(const XRWTreeArchiveExtractor::Options& options,
            const XRWTreeArchiveExtractor::Input& input,
            const XRWTreeArchiveExtractor::Cancelled& cancelled,
            const XRWTreeArchiveExtractor::Made& made,
            const XRWTreeArchiveExtractor::Progress& progress)
        : m_options(options)
        , m_input(input)
        , m_cancelled(cancelled)
        , m_made(made)
        , m_progress(progress)
        , m_selection(options.selectors)
        , m_root(geteuid() == 0)
        , m_umask(processUmask())
        , m_metadata(m_root, options.allowSpecial && m_root, options.numericOwner) {}
    ~Restore() { discard(); }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;

    // Restores every entry and applies the directories' metadata; the tree then waits in
    // the staging directory (or the target, in place) for commit() or discard().
    void run();
    // Puts a restored tree in place (rename from staging); false with the outcome failed.
    bool commit();
    // Removes what was restored, unless it was committed.
    void discard();
    std::exception_ptr thrown() const { return m_thrown; }
    XRWTreeOutcome& outcome() { return m_outcome; }

private:
    bool readInput(void* buffer, std::size_t capacity, std::size_t& got, std::string& reason);
    static la_ssize_t readTar(archive* handle, void* client, const void** buffer);

    bool fail(int code, std::string text) {
        if (m_outcome.code == 0) {
            m_outcome.code = code;
            m_outcome.error = std::move(text);
        }
        return false;
    }
    bool failEntry(const std::string& name, int code, const std::string& text) {
        return fail(code, "entry " + XRWTreeEntryName::display(name) + ": " + text);
    }
    void warn(const std::string& name, const std::string& text) {
        m_outcome.warnings.push_back("entry " + XRWTreeEntryName::display(name) + ": " + text);
    }
    void made(const std::string& name) {
        if (m_made) {
            m_made(name);
        }
    }
    bool checkCancelled() {
        if (m_cancelled && m_cancelled()) {
            return fail(ECANCELED, "cancelled");
        }
        return true;
    }
    // Fails the run with the reason reading stopped: the input's own, the stream check's,
    // an empty archive, else `what` and the reader's text (of `handle`, else the tar reader).
    bool readFailed(const char* what, archive* handle = nullptr);

    bool prepare();
    bool openInPlace(const std::string& shown);
    bool makeStaging(const std::string& shown);
    bool openArchive();
    bool entry(archive_entry* item);
    bool walk(const std::vector<std::string>& components, std::size_t count, bool create,
              const std::string& name, XRWDescriptor& out);
    bool step(int base, const std::vector<std::string>& components, std::size_t i, bool create,
              const std::string& name, XRWDescriptor& next);
    bool walkExisting(const std::vector<std::string>& components, XRWDescriptor& out);
    bool parentOf(const std::vector<std::string>& components, const std::string& name, int& parent);
    bool clearName(int parent, const std::string& last, const std::string& name);
    bool directory(int parent, const std::vector<std::string>& components, const std::string& name,
                   archive_entry* item);
    // Writes the current entry's data blocks into `out` at their offsets (holes stay holes),
    // setting `end` to where the last one ends.
    bool writeContents(int out, const std::string& name, std::uint64_t& end);
    bool file(int parent, const std::string& last, const std::string& name, archive_entry* item,
              bool held = false);
    bool hold(const std::vector<std::string>& components, const std::string& name,
              archive_entry* item);
    void dropHeld();
    bool hardLink(int parent, const std::string& last, const std::string& name,
                  archive_entry* item);
    bool special(int parent, const std::string& last, const std::string& name, archive_entry* item);
    XRWTreeEntryMetadata metadataOf(archive_entry* item, const std::string& name) {
        return m_metadata.read(item, name, m_outcome.warnings);
    }
    bool settle(const std::vector<std::string>& components);
    bool settleLast();
    void reenter(int directory, const std::string& component);
    bool finish();

    const XRWTreeArchiveExtractor::Options& m_options;
    const XRWTreeArchiveExtractor::Input& m_input;
    const XRWTreeArchiveExtractor::Cancelled& m_cancelled;
    const XRWTreeArchiveExtractor::Made& m_made;
    const XRWTreeArchiveExtractor::Progress& m_progress;
    XRWTreeOutcome m_outcome;
    XRWTreeSelection m_selection;
    const bool m_root;
    const mode_t m_umask;

    XRWDescriptor m_parent;     // the target's parent directory
    std::string m_targetName;   // the target's name in it
    std::string m_stagingName;  // the staging directory's name in it; empty in place
    XRWDescriptor m_top;        // the directory being filled
    struct stat m_topBefore {}; // in place: the target as it was, for a discard
    bool m_committed = false;
    int m_cleanupId = -1; // the staging directory's entry in XRWCleanupRegistry

    std::unique_ptr<XRWTreeDecompressor> m_decoder;
    std::unique_ptr<archive, ReadFree> m_tar;
    std::vector<char> m_tarBuffer;
    std::string m_decodeError;
    XRWTarStreamCheck m_check;
    std::string m_inputError;
    // An exception from the input or progress callback, held here while libarchive's C code
    // unwinds; extractPending() throws it again.
    std::exception_ptr m_thrown;

    std::vector<std::string> m_stackNames; // the directories above the last entry, open
    std::vector<XRWDescriptor> m_stack;
    XRWDescriptor m_cachedParent; // the parent of an entry deeper than the stack holds
    // The directories above the entry being restored, outermost first, whose metadata
    // waits until the restore leaves them; m_pending[i] is components 0..i of its name.
    std::vector<Deferred> m_pending;
    std::unique_ptr<XRWTreeEntryMetadata> m_rootMetadata;
    // In a selective restore, the unselected regular files, kept in a hidden directory of
    // the tree being filled until the end of the run, by name in the archive.
    XRWDescriptor m_held;
    std::string m_heldName;
    std::unordered_map<std::string, std::string> m_heldFiles;
    XRWTreeMetadataApplier m_metadata;
};

bool Restore::readInput(void* buffer, std::size_t capacity, std::size_t& got, std::string& reason) {
    got = 0;
    try {
        if (!m_input(buffer, capacity, got, reason)) {
            m_inputError = reason.empty() ? "cannot read the archive" : reason;
            reason = m_inputError;
            return false;
        }
        got = std::min(got, capacity);
        m_outcome.archiveBytes += got;
        if (m_progress) {
            m_progress(m_outcome.archiveBytes, m_options.expectedSize);
        }
    } catch (...) {
        m_thrown = std::current_exception();
        reason = "input failed";
        return false;
    }
    return true;
}

la_ssize_t Restore::readTar(archive* handle, void* client, const void** buffer) {
    auto* restore = static_cast<Restore*>(client);
    std::size_t got = 0;
    std::string reason;
    if (!restore->m_decoder->read(restore->m_tarBuffer.data(), restore->m_tarBuffer.size(), got,
                                  reason)) {
        restore->m_decodeError = reason;
        archive_set_error(handle, EIO, "%s", reason.c_str());
        return -1;
    }
    restore->m_check.feed(restore->m_tarBuffer.data(), got);
    *buffer = restore->m_tarBuffer.data();
    return static_cast<la_ssize_t>(got);
}

bool Restore::readFailed(const char* what, archive* handle) {
    if (m_thrown) {
        return fail(EIO, "input failed");
    }
    if (!m_inputError.empty()) {
        return fail(EIO, m_inputError);
    }
    if (!m_decodeError.empty()) {
        return fail(EIO, std::string(what) + ": " + m_decodeError);
    }
    if (!m_check.fault().empty()) {
        return fail(EINVAL, m_check.fault());
    }
    if (m_outcome.archiveBytes == 0) {
        return fail(EINVAL, "the archive is empty");
    }
    const char* text = archive_error_string(handle != nullptr ? handle : m_tar.get());
    return fail(EIO, std::string(what) + ": " + (text != nullptr ? text : "archive error"));
}

bool Restore::prepare() {
    std::string target = m_options.target;
    while (target.size() > 1 && target.back() == '/') {
        target.pop_back();
    }
    const std::size_t slash = target.rfind('/');
    const std::string parentPath =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    m_targetName = slash == std::string::npos ? target : target.substr(slash + 1);
    const std::string shown = XRWTreeEntryName::display(m_options.target);
    if (m_targetName.empty() || m_targetName == "." || m_targetName == ".." ||
        m_targetName == "/") {
        return fail(EINVAL, "the target " + shown + " does not name a directory to restore into");
    }
    m_parent.reset(::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!m_parent.valid()) {
        const int error = errno;
        return fail(error,
                    "cannot open the directory of the target " + shown + ": " + systemError(error));
    }
    return m_options.intoEmptyDirectory ? openInPlace(shown) : makeStaging(shown);
}

// The target, an existing empty directory, is filled in place.
bool Restore::openInPlace(const std::string& shown) {
    m_top.reset(::openat(m_parent.get(), m_targetName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_top.valid()) {
        const int error = errno;
        return fail(error, "cannot open the target directory " + shown + ": " + systemError(error));
    }
    const int copy = ::fcntl(m_top.get(), F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        const int error = errno;
        if (copy >= 0) {
            ::close(copy);
        }
        return fail(error, "cannot read the target directory " + shown + ": " + systemError(error));
    }
    bool empty = true;
    while (const dirent* item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    if (!empty) {
        m_top.reset();
        return fail(ENOTEMPTY, "the target directory " + shown + " is not empty");
    }
    // Emptied again by the process's signal handling, should it end before the commit;
    // its own mode and times are put back by a discard.
    ::fstat(m_top.get(), &m_topBefore);
    m_cleanupId = XRWCleanupRegistry::add(m_parent.get(), m_targetName.c_str(),
                                          XRWCleanupRegistry::Kind::Contents);
    return true;
}

// The tree is restored into a new staging directory beside the target.
bool Restore::makeStaging(const std::string& shown) {
    struct stat status {};
    if (::fstatat(m_parent.get(), m_targetName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return fail(EEXIST, "the target " + shown +
                                " exists; name a new directory, or restore into an existing "
                                "empty directory in place");
    }
    const int made =
        makeStagingDirectory(m_parent.get(), m_targetName, true, m_stagingName, m_cleanupId);
    if (made != 0) {
        return fail(made,
                    "cannot make a staging directory beside " + shown + ": " + systemError(made));
    }
    m_top.reset(::openat(m_parent.get(), m_stagingName.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!m_top.valid()) {
        const int error = errno;
        return fail(error, "cannot open the staging directory beside " + shown + ": " +
                               systemError(error));
    }
    return true;
}

bool Restore::openArchive() {
    const std::size_t block = std::max<std::size_t>(4096, m_options.blockSize);
    m_tarBuffer.resize(block);
    m_decoder = std::make_unique<XRWTreeDecompressor>(
        [this](void* buffer, std::size_t capacity, std::size_t& got, std::string& reason) {
            return readInput(buffer, capacity, got, reason);
        },
        block);
    m_tar.reset(archive_read_new());
    if (!m_tar) {
        return fail(ENOMEM, "cannot set up the archive reader: out of memory");
    }
    archive* tar = m_tar.get();
    archive_read_support_format_tar(tar);
    if (archive_read_open(tar, this, nullptr, &Restore::readTar, nullptr) != ARCHIVE_OK) {
        return readFailed("cannot read the archive");
    }
    return true;
}

void Restore::run() {
    if (!prepare() || !checkCancelled() || !openArchive()) {
        return;
    }
    for (;;) {
        if (!checkCancelled()) {
            return;
        }
        archive_entry* item = nullptr;
        const int result = archive_read_next_header(m_tar.get(), &item);
        if (result == ARCHIVE_EOF) {
            break;
        }
        if (result < ARCHIVE_WARN) {
            readFailed("cannot read the archive");
            return;
        }
        if (!m_check.fault().empty()) {
            fail(EINVAL, m_check.fault());
            return;
        }
        if (result == ARCHIVE_WARN) {
            const char* name = archive_entry_pathname(item);
            const char* text = archive_error_string(m_tar.get());
            warn(name != nullptr ? name : "", text != nullptr ? text : "read with a warning");
        }
        if (!entry(item)) {
            return;
        }
    }
    if (!m_check.fault().empty()) {
        fail(EINVAL, m_check.fault());
        return;
    }
    // The rest of the compressed member holding the end of the archive, for its check; the
    // input is read no further.
    if (!m_decoder->finish(m_decodeError)) {
        readFailed("cannot read the archive");
        return;
    }
    if (m_check.endsEarly()) {
        fail(EIO, m_outcome.archiveBytes == 0
                      ? std::string("the archive is empty")
                      : std::string("the archive ends without its end-of-archive blocks: it is "
                                    "truncated"));
        return;
    }
    const auto unmatched = m_selection.unmatched();
    if (!unmatched.empty()) {
        std::string names;
        for (const auto& name : unmatched) {
            names += (names.empty() ? "" : ", ") + XRWTreeEntryName::display(name);
        }
        fail(ENOENT, "nothing in the archive matches " + names);
        return;
    }
    finish();
}

// Applies the metadata of the directories the restore has left: those of m_pending that
// are not above (or the same as) the entry named by `components`, deepest first. As tar
// does, so that what is kept stays as small as the tree is deep.
bool Restore::settle(const std::vector<std::string>& components) {
    std::size_t common = 0;
    while (common < m_pending.size() && common < components.size() &&
           m_pending[common].component == components[common]) {
        ++common;
    }
    while (m_pending.size() > common) {
        if (!settleLast()) {
            return false;
        }
    }
    return true;
}

bool Restore::settleLast() {
    std::vector<std::string> components;
    components.reserve(m_pending.size());
    for (const auto& pending : m_pending) {
        components.push_back(pending.component);
    }
    const std::string name = XRWTreeEntryName::join(components);
    // The descriptors kept open for the walk may hold this directory: they are reopened.
    m_cachedParent.reset();
    m_stack.clear();
    m_stackNames.clear();
    XRWDescriptor parent;
    if (!walk(components, components.size() - 1, false, name, parent)) {
        return false;
    }
    const int base = parent.valid() ? parent.get() : m_top.get();
    XRWDescriptor directory(
        ::openat(base, components.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) {
        const int error = errno;
        return failEntry(name, error, "cannot open the directory: " + systemError(error));
    }
    const Deferred& last = m_pending.back();
    if (last.described) {
        m_metadata.apply(last.metadata, directory.get(), false, name, m_outcome.warnings);
    } else if (::fchmod(directory.get(), 0777 & ~m_umask) != 0) {
        warn(name, "permissions not set: " + systemError(errno));
    }
    m_pending.pop_back();
    return true;
}

// An entry goes into a directory whose metadata was already applied (the archive came
// back to it): what was applied is read back from the directory (`directory`, open with
// O_PATH) to be applied again when the restore leaves it, and the directory is made
// writable for the owner meanwhile.
void Restore::reenter(int directory, const std::string& component) {
    Deferred again;
    again.component = component;
    struct stat status {};
    if (::fstat(directory, &status) == 0) {
        again.described = true;
        again.metadata.type = S_IFDIR;
        again.metadata.mode = status.st_mode & 07777;
        again.metadata.user = status.st_uid;
        again.metadata.group = status.st_gid;
        again.metadata.ownerValid = m_root;
        again.metadata.mtimeSet = true;
        again.metadata.mtime = status.st_mtim;
        again.metadata.atimeSet = true;
        again.metadata.atime = status.st_atim;
        if ((status.st_mode & 0700) != 0700) {
            const std::string path = "/proc/self/fd/" + std::to_string(directory);
            ::chmod(path.c_str(), (status.st_mode & 07777) | 0700);
        }
    }
    m_pending.push_back(std::move(again));
}

// Opens component `i` of `components` in directory `base` (making it, with 0700, when
// `create` and it is missing, and remembering it as a directory whose mode is set at the
// end); never follows a symbolic link. False with the outcome failed, naming `name`.
bool Restore::step(int base, const std::vector<std::string>& components, std::size_t i, bool create,
                   const std::string& name, XRWDescriptor& next) {
    const char* component = components[i].c_str();
    const int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    next.reset(::openat(base, component, flags));
    if (!next.valid() && errno == ENOENT && create) {
        if (::mkdirat(base, component, 0700) != 0 && errno != EEXIST) {
            const int error = errno;
            return failEntry(name, error,
                             "cannot make the directory " +
                                 XRWTreeEntryName::display(XRWTreeEntryName::join(
                                     {components.begin(), components.begin() + i + 1})) +
                                 ": " + systemError(error));
        }
        next.reset(::openat(base, component, flags));
        if (next.valid()) {
            Deferred made;
            made.component = components[i];
            m_pending.push_back(std::move(made));
        }
    } else if (next.valid() && create && i >= m_pending.size()) {
        reenter(next.get(), components[i]);
    }
    if (next.valid()) {
        return true;
    }
    const int error = errno;
    const std::string prefix = XRWTreeEntryName::display(
        XRWTreeEntryName::join({components.begin(), components.begin() + i + 1}));
    struct stat status {};
    if ((error == ENOTDIR || error == ELOOP) &&
        ::fstatat(base, component, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(status.st_mode)) {
            return failEntry(name, EINVAL,
                             prefix + " is a symbolic link made by an earlier entry; "
                                      "restoring through it is refused");
        }
        return failEntry(name, ENOTDIR, prefix + " is not a directory");
    }
    return failEntry(name, error, "cannot open " + prefix + ": " + systemError(error));
}

// Opens the first `count` components from m_top, one at a time, keeping only the directory it has
// reached. With a count of 0 `out` is left empty, and the caller must use m_top instead.
bool Restore::walk(const std::vector<std::string>& components, std::size_t count, bool create,
                   const std::string& name, XRWDescriptor& out) {
    int base = m_top.get();
    XRWDescriptor held;
    for (std::size_t i = 0; i < count; ++i) {
        XRWDescriptor next;
        if (!step(base, components, i, create, name, next)) {
            return false;
        }
        held = std::move(next);
        base = held.get();
    }
    out = std::move(held);
    return true;
}

// Opens the parent directory of the entry named by `components` without making or reporting
// anything: false when some directory on the way is missing or is not a directory. For a
// name directly in the target, `out` stays empty.
bool Restore::walkExisting(const std::vector<std::string>& components, XRWDescriptor& out) {
    int base = m_top.get();
    XRWDescriptor held;
    // The last component is left out because it names the item itself, which the caller examines.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        const int next =
            ::openat(base, components[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            return false;
        }
        held.reset(next);
        base = next;
    }
    out = std::move(held);
    return true;
}

// The directories above the last entry stay open (m_stack[i] is components 0..i), so an
// entry beside or below the last one opens only the components that differ.
bool Restore::parentOf(const std::vector<std::string>& components, const std::string& name,
                       int& parent) {
    // `parent` is only lent to the caller: it belongs to m_top, m_stack or m_cachedParent and
    // holds until the next call replaces them.
    const std::size_t count = components.size() - 1;
    if (count == 0) {
        parent = m_top.get();
        return true;
    }
    std::size_t common = 0;
    while (common < count && common < m_stackNames.size() &&
           m_stackNames[common] == components[common]) {
        ++common;
    }
    // Going from a/b/x to a/c/y keeps "a", closes "b" and opens only "c". A kept descriptor still
    // matches its name, because clearName() refuses to replace a directory.
    m_stackNames.resize(common);
    m_stack.resize(common);
    for (std::size_t i = common; i < count; ++i) {
        XRWDescriptor next;
        if (!step(i == 0 ? m_top.get() : m_stack[i - 1].get(), components, i, true, name, next)) {
            // Both lists are emptied together; they must stay equal in length, since a matching
            // name at an index promises an open descriptor there.
            m_stackNames.clear();
            m_stack.clear();
            return false;
        }
        m_stack.push_back(std::move(next));
        m_stackNames.push_back(components[i]);
        if (m_stack.size() > kOpenDirectories) {
            // Very deep: keep the deepest only, so the descriptors stay few.
            XRWDescriptor deepest = std::move(m_stack.back());
            m_stack.clear();
            m_stackNames.clear();
            // The stack is empty after this, so the next entry with a parent directory opens its
            // way from m_top again. That costs time for trees deeper than 64 levels but bounds the
            // number of open descriptors.
            m_cachedParent = std::move(deepest);
            for (std::size_t j = i + 1; j < count; ++j) {
                XRWDescriptor deeper;
                if (!step(m_cachedParent.get(), components, j, true, name, deeper)) {
                    return false;
                }
                m_cachedParent = std::move(deeper);
            }
            parent = m_cachedParent.get();
            return true;
        }
    }
    parent = m_stack[count - 1].get();
    return true;
}

// Makes room for a new non-directory named `last`: removes an earlier file, link or
// special file of that name (never following it); refuses to replace a directory.
bool Restore::clearName(int parent, const std::string& last, const std::string& name) {
    struct stat status {};
    if (::fstatat(parent, last.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // Usually nothing is there. If the lookup failed for another reason, the call that makes
        // the new item meets it and reports it.
        return true;
    }
    if (S_ISDIR(status.st_mode)) {
        return failEntry(name, EEXIST, "a directory of that name was restored by an earlier entry");
    }
    // Removing the name leaves other hard links to the same file as they are, so replacing one
    // entry does not change another. A name that has vanished meanwhile is as good as removed.
    if (::unlinkat(parent, last.c_str(), 0) != 0 && errno != ENOENT) {
        const int error = errno;
        return failEntry(name, error,
                         "cannot replace the earlier entry of that name: " + systemError(error));
    }
    return true;
}

bool Restore::entry(archive_entry* item) {
    const char* rawName = archive_entry_pathname(item);
    if (rawName == nullptr || *rawName == '\0') {
        return fail(EINVAL, "the archive is damaged: the entry header at byte " +
                                std::to_string(archive_read_header_position(m_tar.get())) +
                                " holds no name");
    }
    const std::string name = rawName;
    std::vector<std::string> components;
    std::string reason;
    if (!XRWTreeEntryName::split(name, components, reason)) {
        return failEntry(name, EINVAL, reason);
    }
    const mode_t type = archive_entry_filetype(item);
    const char* linkTarget = archive_entry_hardlink(item);
    if (components.empty()) {
        if (linkTarget != nullptr || type != AE_IFDIR) {
            return failEntry(name, EINVAL, "names the target itself but is not a directory");
        }
        m_rootMetadata.reset(new XRWTreeEntryMetadata(metadataOf(item, ".")));
        ++m_outcome.entries;
        return true;
    }
    if (!m_selection.selects(components)) {
        // Its data may be wanted by a selected hard link further on.
        return linkTarget == nullptr && type == AE_IFREG ? hold(components, name, item) : true;
    }
    if (m_held.valid() && components.front() == m_heldName) {
        return failEntry(name, EEXIST,
                         "has the name of the directory this restore keeps "
                         "unselected files in; restore it without selectors");
    }
    if (!settle(components)) {
        return false;
    }
    int parent = -1;
    if (!parentOf(components, name, parent)) {
        return false;
    }
    const std::string& last = components.back();
    bool done = false;
    if (linkTarget != nullptr) {
        done = hardLink(parent, last, name, item);
    } else if (type == AE_IFDIR) {
        done = directory(parent, components, name, item);
    } else if (type == AE_IFREG) {
        done = file(parent, last, name, item);
    } else if (type == AE_IFLNK || type == AE_IFIFO || type == AE_IFCHR || type == AE_IFBLK) {
        done = special(parent, last, name, item);
    } else {
        warn(name, "of a kind that is not restored (socket or unknown)");
        return true;
    }
    if (done) {
        ++m_outcome.entries;
    }
    return done;
}

bool Restore::directory(int parent, const std::vector<std::string>& components,
                        const std::string& name, archive_entry* item) {
    const std::string& last = components.back();
    if (::mkdirat(parent, last.c_str(), 0700) != 0) {
        const int error = errno;
        struct stat status {};
        if (error != EEXIST || ::fstatat(parent, last.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return failEntry(name, error, "cannot make the directory: " + systemError(error));
        }
        if (!S_ISDIR(status.st_mode)) {
            if (!clearName(parent, last, name)) {
                return false;
            }
            if (::mkdirat(parent, last.c_str(), 0700) != 0) {
                const int again = errno;
                return failEntry(name, again, "cannot make the directory: " + systemError(again));
            }
        }
    }
    made(name);
    if (m_pending.size() < components.size()) {
        XRWDescriptor self(
            ::openat(parent, last.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!self.valid()) {
            const int error = errno;
            return failEntry(name, error, "cannot open the directory: " + systemError(error));
        }
        reenter(self.get(), last);
    }
    Deferred& deferred = m_pending.back();
    deferred.metadata = metadataOf(item, name);
    deferred.described = true;
    return true;
}

// Keeps the data of an unselected regular file aside, so that a selected hard link to it
// further on still gets its data (tar names a file's data only under its first name).
bool Restore::hold(const std::vector<std::string>& components, const std::string& name,
                   archive_entry* item) {
    if (!m_held.valid()) {
        // Inside the top, which is already registered for removal.
        int unregistered = -1;
        if (const int error =
                makeStagingDirectory(m_top.get(), "unselected", false, m_heldName, unregistered)) {
            return failEntry(name, error,
                             "cannot make a directory to keep unselected files in: " +
                                 systemError(error));
        }
        m_held.reset(::openat(m_top.get(), m_heldName.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!m_held.valid()) {
            const int error = errno;
            return failEntry(name, error,
                             "cannot open the directory unselected files are kept in: " +
                                 systemError(error));
        }
    }
    const std::string heldName = std::to_string(m_heldFiles.size());
    if (!file(m_held.get(), heldName, name, item, true)) {
        return false;
    }
    m_heldFiles[XRWTreeEntryName::join(components)] = heldName;
    return true;
}

void Restore::dropHeld() {
    if (m_held.valid()) {
        m_held.reset();
        XRWCleanupRegistry::removeTree(m_top.get(), m_heldName.c_str());
    }
    m_heldFiles.clear();
}

bool Restore::writeContents(int out, const std::string& name, std::uint64_t& end) {
    for (;;) {
        if (!checkCancelled()) {
            return false;
        }
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int result = archive_read_data_block(m_tar.get(), &block, &size, &offset);
        if (result == ARCHIVE_EOF) {
            return true;
        }
        if (result < ARCHIVE_WARN) {
            readFailed(
                ("cannot read the contents of entry " + XRWTreeEntryName::display(name)).c_str());
            return false;
        }
        const char* bytes = static_cast<const char*>(block);
        std::size_t left = size;
        auto position = static_cast<off_t>(offset);
        while (left > 0) {
            const ssize_t written = ::pwrite(out, bytes, left, position);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                const int error = errno;
                return failEntry(name, error, "cannot write the file: " + systemError(error));
            }
            bytes += written;
            left -= static_cast<std::size_t>(written);
            position += written;
        }
        m_outcome.dataBytes += size;
        end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(offset) + size);
    }
}

bool Restore::file(int parent, const std::string& last, const std::string& name,
                   archive_entry* item, bool held) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    XRWDescriptor out(::openat(parent, last.c_str(), flags, 0600));
    if (!out.valid() && errno == EEXIST) {
        if (!clearName(parent, last, name)) {
            return false;
        }
        out.reset(::openat(parent, last.c_str(), flags, 0600));
    }
    if (!out.valid()) {
        const int error = errno;
        return failEntry(name, error, "cannot create the file: " + systemError(error));
    }
    std::uint64_t end = 0;
    if (!writeContents(out.get(), name, end)) {
        return false;
    }
    if (archive_entry_size_is_set(item)) {
        const auto size = static_cast<std::uint64_t>(archive_entry_size(item));
        if (end < size && ::ftruncate(out.get(), static_cast<off_t>(size)) != 0) {
            const int error = errno;
            return failEntry(name, error, "cannot set the file's size: " + systemError(error));
        }
    }
    if (!held) {
        made(name);
        m_metadata.apply(metadataOf(item, name), out.get(), false, name, m_outcome.warnings);
        return true;
    }
    // What could not be set matters only if a hard link takes the data: said then, if at all.
    std::vector<std::string> unseen;
    m_metadata.apply(m_metadata.read(item, name, unseen), out.get(), false, name, unseen);
    return true;
}

bool Restore::hardLink(int parent, const std::string& last, const std::string& name,
                       archive_entry* item) {
    const std::string target = archive_entry_hardlink(item);
    std::vector<std::string> components;
    std::string reason;
    if (!XRWTreeEntryName::split(target, components, reason)) {
        return failEntry(name, EINVAL,
                         "hard link to " + XRWTreeEntryName::display(target) + ": " + reason);
    }
    if (components.empty()) {
        return failEntry(name, EINVAL, "hard link to the target directory itself");
    }
    std::vector<std::string> own;
    XRWTreeEntryName::split(name, own, reason);
    if (own == components) {
        return failEntry(name, EINVAL, "hard link to itself");
    }
    XRWDescriptor targetParent;
    struct stat status {};
    const bool restored = walkExisting(components, targetParent) &&
                          ::fstatat(targetParent.valid() ? targetParent.get() : m_top.get(),
                                    components.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!restored) {
        const auto held = m_heldFiles.find(XRWTreeEntryName::join(components));
        if (held != m_heldFiles.end()) {
            // The first name was not selected: its data, kept aside, goes under this one.
            if (!clearName(parent, last, name)) {
                return false;
            }
            if (::linkat(m_held.get(), held->second.c_str(), parent, last.c_str(), 0) != 0) {
                const int error = errno;
                return failEntry(name, error,
                                 "cannot restore the data of the hard link to " +
                                     XRWTreeEntryName::display(target) + ": " + systemError(error));
            }
            made(name);
            return true;
        }
        return failEntry(name, ENOENT,
                         "hard link to " + XRWTreeEntryName::display(target) +
                             ", which was not restored before it");
    }
    if (S_ISDIR(status.st_mode)) {
        return failEntry(name, EINVAL,
                         "hard link to the directory " + XRWTreeEntryName::display(target));
    }
    if (!clearName(parent, last, name)) {
        return false;
    }
    if (::linkat(targetParent.valid() ? targetParent.get() : m_top.get(), components.back().c_str(),
                 parent, last.c_str(), 0) != 0) {
        const int error = errno;
        return failEntry(name, error,
                         "cannot make the hard link to " + XRWTreeEntryName::display(target) +
                             ": " + systemError(error));
    }
    made(name);
    return true;
}

bool Restore::special(int parent, const std::string& last, const std::string& name,
                      archive_entry* item) {
    const mode_t type = archive_entry_filetype(item);
    if ((type == AE_IFCHR || type == AE_IFBLK) && !(m_options.allowSpecial && m_root)) {
        return failEntry(name, EPERM,
                         m_root ? "a device node; restoring device nodes was not asked for"
                                : "a device node; only root may restore device nodes");
    }
    if (!clearName(parent, last, name)) {
        return false;
    }
    int result = 0;
    const char* what = "";
    if (type == AE_IFLNK) {
        const char* target = archive_entry_symlink(item);
        if (target == nullptr || *target == '\0') {
            return failEntry(name, EINVAL, "a symbolic link without a target");
        }
        result = ::symlinkat(target, parent, last.c_str());
        what = "symbolic link";
    } else if (type == AE_IFIFO) {
        result = ::mkfifoat(parent, last.c_str(), 0600);
        what = "FIFO";
    } else {
        result = ::mknodat(parent, last.c_str(), (type == AE_IFCHR ? S_IFCHR : S_IFBLK) | 0600,
                           archive_entry_rdev(item));
        what = "device node";
    }
    if (result != 0) {
        const int error = errno;
        return failEntry(name, error,
                         std::string("cannot make the ") + what + ": " + systemError(error));
    }
    // Its metadata goes through a descriptor of what was just made, checked to be that, so
    // that an entry swapped for a symbolic link by someone who can write the directory
    // never leads a change elsewhere.
    XRWDescriptor entry(::openat(parent, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!entry.valid() || ::fstat(entry.get(), &status) != 0 ||
        (status.st_mode & S_IFMT) != (type == AE_IFLNK   ? S_IFLNK
                                      : type == AE_IFIFO ? S_IFIFO
                                      : type == AE_IFCHR ? S_IFCHR
                                                         : S_IFBLK) ||
        status.st_uid != ::geteuid()) {
        return failEntry(name, EBUSY,
                         std::string("the ") + what +
                             " just made was replaced by something else before its metadata was "
                             "set; someone else writes this directory");
    }
    made(name);
    m_metadata.apply(metadataOf(item, name), entry.get(), true, name, m_outcome.warnings);
    return true;
}

bool Restore::finish() {
    dropHeld();
    m_cachedParent.reset();
    m_stack.clear();
    m_stackNames.clear();
    while (!m_pending.empty()) {
        if (!settleLast()) {
            return false;
        }
    }
    if (m_rootMetadata) {
        m_metadata.apply(*m_rootMetadata, m_top.get(), false, ".", m_outcome.warnings);
    } else if (!m_stagingName.empty() && ::fchmod(m_top.get(), 0777 & ~m_umask) != 0) {
        warn(".", "permissions not set: " + systemError(errno));
    }
    if (!checkCancelled()) {
        return false;
    }
    if (m_options.sync && ::syncfs(m_top.get()) != 0) {
        const int error = errno;
        return fail(error, "cannot put the restored tree on the disk: " + systemError(error));
    }
    return true;
}

bool Restore::commit() {
    if (m_outcome.code != 0 || m_committed || !m_top.valid()) {
        return m_committed;
    }
    if (!m_stagingName.empty()) {
        if (::renameat2(m_parent.get(), m_stagingName.c_str(), m_parent.get(), m_targetName.c_str(),
                        RENAME_NOREPLACE) != 0) {
            const int error = errno;
            return fail(error, "cannot move the restored tree to " +
                                   XRWTreeEntryName::display(m_options.target) + ": " +
                                   systemError(error));
        }
        if (m_options.sync) {
            XRWDescriptor directory(::openat(m_parent.get(), ".", O_RDONLY | O_DIRECTORY));
            if (directory.valid()) {
                ::fsync(directory.get());
            }
        }
    }
    XRWCleanupRegistry::forget(m_cleanupId);
    m_cleanupId = -1;
    m_committed = true;
    return true;
}

void Restore::discard() {
    if (m_committed || !m_top.valid()) {
        return;
    }
    m_cachedParent.reset();
    m_stack.clear();
    m_stackNames.clear();
    m_held.reset();
    // The metadata of "." may have made the top read-only already: writable again to be
    // emptied (in place, with its own mode and times back afterwards).
    ::fchmod(m_top.get(), 0700);
    removeContents(m_top.get());
    if (m_stagingName.empty() && m_topBefore.st_ino != 0) {
        ::fchmod(m_top.get(), m_topBefore.st_mode & 07777);
        const timespec times[2] = {m_topBefore.st_atim, m_topBefore.st_mtim};
        ::futimens(m_top.get(), times);
    }
    m_top.reset();
    if (!m_stagingName.empty()) {
        ::unlinkat(m_parent.get(), m_stagingName.c_str(), AT_REMOVEDIR);
    }
    XRWCleanupRegistry::forget(m_cleanupId);
    m_cleanupId = -1;
}

} // namespace

// Gives Restore, which is local to these definitions, a name that the extractor can hold as a
// member.
class XRWTreeArchiveExtractor::Run : public Restore {
public:
    using Restore::Restore;
};

XRWTreeArchiveExtractor::XRWTreeArchiveExtractor(Options options, Input input)
    : m_options(std::move(options))
    , m_input(std::move(input)) {}

// Defined here because Run is a complete type only at this point, and destroying m_run needs that.
// A restored tree that was not committed goes with it.
XRWTreeArchiveExtractor::~XRWTreeArchiveExtractor() = default;

XRWTreeOutcome XRWTreeArchiveExtractor::extractPending() {
    m_run.reset(new Run(m_options, m_input, m_cancelled, m_made, m_progress));
    m_run->run();
    if (const std::exception_ptr thrown = m_run->thrown()) {
        m_run.reset();
        std::rethrow_exception(thrown);
    }
    if (!m_run->outcome().ok()) {
        m_run->discard();
    }
    return m_run->outcome();
}

XRWTreeOutcome XRWTreeArchiveExtractor::commit() {
    if (!m_run) {
        XRWTreeOutcome outcome;
        outcome.code = EINVAL;
        outcome.error = "nothing was restored to commit";
        return outcome;
    }
    if (!m_run->commit()) {
        // A rename that fails also removes the staging tree, so the commit cannot be tried again;
        // the archive has to be restored anew.
        m_run->discard();
    }
    return m_run->outcome();
}

void XRWTreeArchiveExtractor::discard() {
    // Without a run there is nothing to remove, so the call is allowed at any time, also before
    // the first extraction.
    if (m_run) {
        m_run->discard();
    }
}

// Restores and commits in one go. A failed run is returned as it is, since extractPending() has
// already removed its tree.
XRWTreeOutcome XRWTreeArchiveExtractor::extract() {
    const XRWTreeOutcome pending = extractPending();
    return pending.ok() ? commit() : pending;
}

} // namespace XRW
