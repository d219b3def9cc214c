// SPDX-License-Identifier: Apache-2.0
// Fixtures of the tree-haul tests: scratch directories, a listing of every attribute of a
// tree, archives made in memory entry by entry, and the engines run over files.
#pragma once

#include "modules/tree/XRWTreeArchiveExtractor.h"
#include "modules/tree/XRWTreeArchiveWriter.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace XRWTreeTest {

// A directory made with mkdtemp under $TMPDIR (or /tmp), removed with all it holds.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// What a listing shows: extended attributes (and so ACLs, which are stored as the
// system.posix_acl_* attributes), owners, and times with nanoseconds or whole seconds.
struct ListingOptions {
    bool attributes = true;
    bool owners = true;
    bool nanoseconds = true;
};

// One line per entry below `root` (and "." for the root itself), in name order: the name,
// kind, permission bits, link count, owner, size, modification time, device numbers, link
// target, the first name of its hard-link group, each extended attribute and value, the
// data extents and a digest of the content. Every lookup is relative to a directory
// descriptor, so trees deeper than PATH_MAX are listed.
std::string listing(const std::string& root, const ListingOptions& options = {});

// The names below `root`, relative, sorted ("a", "a/b", ...).
std::vector<std::string> names(const std::string& root);

// Runs `command` with /bin/sh, returning its exit status; its standard output goes to
// `output` when given, its standard error to ours.
int shell(const std::string& command, std::string* output = nullptr);
// `text` quoted for the shell.
std::string quote(const std::string& text);

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// The engines over files.
XRW::XRWTreeOutcome backup(XRW::XRWTreeArchiveWriter::Options options, const std::string& archive,
                           const std::function<void(XRW::XRWTreeArchiveWriter&)>& configure = {});
XRW::XRWTreeOutcome
restoreBytes(XRW::XRWTreeArchiveExtractor::Options options, const std::string& bytes,
             const std::function<void(XRW::XRWTreeArchiveExtractor&)>& configure = {});
XRW::XRWTreeOutcome
restore(XRW::XRWTreeArchiveExtractor::Options options, const std::string& archive,
        const std::function<void(XRW::XRWTreeArchiveExtractor&)>& configure = {});

// One entry of an archive made in memory.
struct Entry {
    enum Kind { File, Directory, Symlink, HardLink, CharDevice, Fifo };
    using Attributes = std::vector<std::pair<std::string, std::string>>;
    Entry(Kind kind, std::string name, std::string content = {}, unsigned mode = 0,
          Attributes xattrs = {})
        : kind(kind)
        , name(std::move(name))
        , content(std::move(content))
        , mode(mode)
        , xattrs(std::move(xattrs)) {}
    Kind kind;
    std::string name;
    std::string content; // File: the data; Symlink and HardLink: the target
    unsigned mode = 0;   // permission bits; 0: 0644 for files, 0755 directories, 0600 others
    Attributes xattrs;   // name and value
};
// A pax archive of `entries`, written by libarchive as given (no checks), ending with its
// two zero blocks and no padding beyond them.
std::string archiveOf(const std::vector<Entry>& entries);

// A ustar header block for a regular file of `size` bytes named `name` (which may hold any
// bytes, NUL included), or of `type` when given, with its checksum.
std::string ustarHeader(const std::string& name, std::size_t size, char type = '0');

// Builds the tree that every kind of entry and attribute the module carries: see the
// definition for the list. Returns false (with a reason in `why`) where this machine
// cannot make some of it.
bool buildFidelityTree(const std::string& root, std::string& why);

} // namespace XRWTreeTest
