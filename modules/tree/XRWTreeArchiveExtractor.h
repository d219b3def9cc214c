// SPDX-License-Identifier: Apache-2.0
// Restores a directory tree from a tar archive (pax, ustar or GNU; plain or compressed with
// zstd, gzip, bzip2, xz or lz4) read through a function that supplies the archive's bytes,
// safely against hostile archives, whole or not at all.
#pragma once

#include "modules/tree/XRWTreeHaulExport.h"
#include "modules/tree/XRWTreeOutcome.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace XRW {

// One extractor per run: set the options, call extract(), read the outcome.
//
// Where it restores: into a new staging directory beside the target
// (".NAME.xrw-XXXXXX" in the target's parent, mode 0700 while it is filled), renamed to the
// target only when every entry was restored; the target must not exist. With
// intoEmptyDirectory the target must be an existing empty directory and is filled in place;
// on failure everything put into it is removed again. Either way a failed, refused or
// cancelled run leaves the target as it was.
//
// What it refuses, failing the run with a message that names the entry: an absolute name,
// a ".." component, a name or link target holding a NUL byte, a name that goes through a
// symbolic link (every component is opened relative to its parent with O_NOFOLLOW, so a
// link made by an earlier entry is never written through), a hard link whose target is
// absolute, has a ".." component or was not restored before, a device node unless
// allowSpecial is set and the caller is root, a corrupt, truncated or empty archive, and a
// compressed stream that fails its format's own check (CRC, length or content checksum). A
// later entry of the same name replaces an earlier file, link or special file (as tar
// does), never a directory.
//
// What it restores: contents (holes of sparse entries stay holes), permission bits
// (set-user-ID and set-group-ID of files only with allowSpecial as root; otherwise cleared
// with a warning), owner and group when run as root (by name when the name exists here,
// else by number; by number only with numericOwner), modification time with nanoseconds,
// extended attributes and POSIX ACLs (security.* attributes, file capabilities among them,
// only with allowSpecial as root, like set-user-ID bits; otherwise left out with a warning).
// Metadata is applied through a descriptor of the entry itself, never by a name that
// someone who can write a directory could swap for a symbolic link. Directories get their modes and
// times after all they hold was restored. Attributes that cannot be set are warnings. With `sync`
// the restored tree is put on the disk (syncfs) before it is renamed into place.
//
// With selectors only the entries they select are restored (see XRWTreeSelection); a
// selector that matched nothing fails the run, naming it. A selected hard link whose first
// name (which holds the data in a tar archive) was not selected gets the data under its own
// name: the unselected regular files are kept in a hidden directory of the tree being
// filled until the end of the run, so a selective restore needs room for them meanwhile.
//
// The input function fills `buffer` with up to `capacity` bytes and sets `got` (0 at the
// end of the archive); it returns false with a reason to stop the run. `cancelled` is asked
// before each entry and between blocks of a file; `progress` receives (archive bytes read,
// expectedSize). All are called on the thread that calls extract().
class XRW_TREEHAUL_API XRWTreeArchiveExtractor {
public:
    using Input = std::function<bool(void* buffer, std::size_t capacity, std::size_t& got,
                                     std::string& reason)>;
    using Cancelled = std::function<bool()>;
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
    using Made = std::function<void(const std::string& name)>;

    struct Options {
        std::string target;
        bool intoEmptyDirectory = false;
        std::vector<std::string> selectors; // empty: everything
        bool allowSpecial = false;          // device nodes and set-user/group-ID bits, as root
        bool numericOwner = false;
        bool sync = false;
        std::uint64_t expectedSize = 0;     // the archive's size, for progress; 0 unknown
        std::size_t blockSize = 256 * 1024; // size of the buffers given to the input
    };

    XRWTreeArchiveExtractor(Options options, Input input);
    // Discards a restored tree that was not committed.
    ~XRWTreeArchiveExtractor();
    XRWTreeArchiveExtractor(const XRWTreeArchiveExtractor&) = delete;
    XRWTreeArchiveExtractor& operator=(const XRWTreeArchiveExtractor&) = delete;

    void setCancelled(Cancelled cancelled) { m_cancelled = std::move(cancelled); }
    void setProgress(Progress progress) { m_progress = std::move(progress); }
    // Called with each entry's name (as in the archive) once the entry exists under it and
    // before its metadata is applied (a directory's waits for the end of the run): a listing
    // of what is restored, as tar -v gives. On the thread that calls extract().
    void setMade(Made made) { m_made = std::move(made); }

    // Reads the archive and restores it: extractPending() then commit(). May be called once.
    XRWTreeOutcome extract();

    // In two steps, for a caller that learns only after the end of the archive whether the
    // archive is good (a haul whose source may still fail): extractPending() restores every
    // entry and leaves the tree in the staging directory (or in the target, in place), not
    // yet visible under the target's name; commit() then renames it into place, and
    // discard() (or the destructor) removes it. A failed extractPending() or commit() has
    // already removed everything.
    XRWTreeOutcome extractPending();
    XRWTreeOutcome commit();
    void discard();

private:
    class Run;
    Options m_options;
    Input m_input;
    Cancelled m_cancelled;
    Made m_made;
    Progress m_progress;
    std::unique_ptr<Run> m_run;
};

} // namespace XRW
