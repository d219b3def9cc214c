// SPDX-License-Identifier: Apache-2.0
#include "tests/modules/tree/TreeTestSupport.h"

#include "modules/tree/XRWTreeEntryName.h"
#include "xrw/runtime/XRWDescriptor.h"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace XRWTreeTest {

using XRW::XRWDescriptor;
using XRW::XRWTreeEntryName;

// Builds, archives, restores and describes directory trees for the tree tests. A tree can be
// filled by buildFidelityTree, streamed into a file by backup and unpacked by restore, after which
// listing turns each side into text and a plain string comparison shows what was lost. archiveOf
// and ustarHeader make archive bytes without the project's own writer, in a form restoreBytes can
// take. A ScratchDirectory owns its directory until it is destroyed; an empty path means that none
// was made.
ScratchDirectory::ScratchDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xrw-tree-test-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer that
    // ends in a zero byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        return;
    }
    m_path = buffer.data();
}

// Tests may leave directories their owner cannot write or enter, and rm could not empty those, so
// the permissions are opened first. The check for an empty path keeps both commands from running
// when no directory was made.
ScratchDirectory::~ScratchDirectory() {
    if (!m_path.empty()) {
        shell("chmod -R u+rwx " + quote(m_path) + " 2>/dev/null; rm -rf -- " + quote(m_path));
    }
}

// Inside single quotes the shell treats every character literally except the single quote itself.
// That one is written by closing the quotes, adding an escaped quote and opening them again: it's
// becomes 'it'\''s'.
std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Returns the command's exit code, or -1 if it could not be started or was ended by a signal. The
// output is read to its end even when the caller does not want it, so that the command cannot
// block on a full pipe. What is read is appended to output, and standard error is not captured.
int shell(const std::string& command, std::string* output) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        if (output != nullptr) {
            output->append(buffer, got);
        }
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The assertions return from this function only, so after a failure the caller carries on with the
// test already marked as failed. An existing file is emptied but keeps its mode.
void writeFile(const std::string& path, const std::string& content) {
    XRWDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid()) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(file.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
}

// A file that cannot be opened gives the same empty string as an empty file.
std::string readFile(const std::string& path) {
    XRWDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string content;
    char buffer[65536];
    ssize_t got = 0;
    while (file.valid() && (got = ::read(file.get(), buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

namespace {

std::string hex(const char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        // Without the cast a byte above 127 could be negative and index outside the table. Byte
        // 0x1f gives digits[1] and digits[15], so "1f".
        const auto byte = static_cast<unsigned char>(data[i]);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::vector<std::string> sortedNames(int directory) {
    std::vector<std::string> result;
    // closedir closes the descriptor it was given, so a copy is handed over and the caller's stays
    // open. Both share one read position, so an open directory can be listed this way only once
    // unless it is rewound.
    const int copy = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return result;
    }
    while (const dirent* item = ::readdir(dir)) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) {
            result.emplace_back(item->d_name);
        }
    }
    ::closedir(dir);
    // readdir returns names in no fixed order; without sorting, equal trees could give different
    // listings.
    std::sort(result.begin(), result.end());
    return result;
}

// Writes one line for each entry, parents before their children, into a single stream. firstNames
// lasts for the whole walk, because names of one file may lie in different directories.
struct Lister {
    const ListingOptions& options;
    std::ostringstream out;
    std::map<std::pair<dev_t, ino_t>, std::string> firstNames;

    // An empty name stands for the directory behind the descriptor itself, which is how the root
    // is described. Entries are reached by name relative to their parent's descriptor, so a path
    // longer than the system's limit can still be walked; shown is used only for output.
    void line(int directory, const std::string& name, const std::string& shown) {
        struct stat status {};
        const bool isRoot = name.empty();
        if ((isRoot ? ::fstat(directory, &status)
                    : ::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW)) != 0) {
            out << XRWTreeEntryName::display(shown) << " cannot-stat\n";
            return;
        }
        // The extended attribute calls below take a path and no directory descriptor. For a named
        // entry, going through the descriptor's /proc link keeps that path short however deep the
        // entry lies.
        const std::string proc =
            "/proc/self/fd/" + std::to_string(directory) + (isRoot ? std::string() : "/" + name);
        // std::oct stays in force until changed, so std::dec must come back before the link count.
        // A regular file with mode 0644 shows kind=100000 mode=644.
        out << XRWTreeEntryName::display(shown) << " kind=" << std::oct << (status.st_mode & S_IFMT)
            << " mode=" << (status.st_mode & 07777) << std::dec << " links=" << status.st_nlink;
        if (options.owners) {
            out << " owner=" << status.st_uid << ":" << status.st_gid;
        }
        // A directory's size depends on the file system and not on its contents alone, so it would
        // make equal trees differ.
        if (!S_ISDIR(status.st_mode)) {
            out << " size=" << status.st_size;
        }
        out << " mtime=" << status.st_mtim.tv_sec;
        if (options.nanoseconds) {
            // The nanoseconds are not padded: 42 prints as .42, a plain count and not a decimal
            // fraction.
            out << "." << status.st_mtim.tv_nsec;
        }
        if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
            out << " rdev=" << major(status.st_rdev) << "," << minor(status.st_rdev);
        }
        if (S_ISLNK(status.st_mode)) {
            char target[8192];
            const ssize_t got = ::readlinkat(directory, name.c_str(), target, sizeof target);
            // readlinkat adds no terminating zero, so the length it returns bounds the text; a
            // failed call gives an empty target.
            out << " target=" << XRWTreeEntryName::display(std::string(target, got > 0 ? got : 0));
        }
        if (!S_ISDIR(status.st_mode) && status.st_nlink > 1) {
            const auto key = std::make_pair(status.st_dev, status.st_ino);
            // Inode numbers differ between a tree and its copy, so hard links are identified by
            // the first name the walk meets. emplace leaves an existing entry alone: dir/hard1,
            // dir/sub/hard3 and hard2 in the fidelity tree all show group=dir/hard1.
            const auto found = firstNames.emplace(key, shown);
            out << " group=" << XRWTreeEntryName::display(found.first->second);
        }
        if (options.attributes) {
            char list[65536];
            const ssize_t size = ::llistxattr(proc.c_str(), list, sizeof list);
            std::vector<std::string> keys;
            // The list holds names that each end in a zero byte, so a step is the name's length
            // plus one. An error returns a negative size and the loop does not run.
            for (ssize_t i = 0; i < size; i += static_cast<ssize_t>(std::strlen(list + i)) + 1) {
                keys.emplace_back(list + i);
            }
            std::sort(keys.begin(), keys.end());
            for (const auto& key : keys) {
                char value[65536];
                const ssize_t got = ::lgetxattr(proc.c_str(), key.c_str(), value, sizeof value);
                out << " xattr:" << key << "=" << hex(value, got > 0 ? got : 0);
            }
        }
        if (S_ISREG(status.st_mode)) {
            XRWDescriptor file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW));
            std::uint64_t digest = 1469598103934665603ull;
            char buffer[65536];
            ssize_t got = 0;
            while (file.valid() && (got = ::read(file.get(), buffer, sizeof buffer)) > 0) {
                for (ssize_t i = 0; i < got; ++i) {
                    // The byte is mixed in before the multiplication, which makes the result
                    // depend on the order of the bytes as well as their values. The unsigned
                    // product wraps around, so it is the same on each run.
                    digest = (digest ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
                }
            }
            out << " digest=" << std::hex << digest << std::dec << " data=";
            off_t position = 0;
            while (file.valid() && position < status.st_size) {
                // Records where the data lies, so a sparse file restored with its holes filled is
                // noticed. With 4096-byte blocks, the fidelity tree's sparse file gives
                // 8388608+4096;33554432+8192; here. When only a hole remains, SEEK_DATA fails and
                // the loop ends, so a file that is all hole shows no ranges.
                const off_t data = ::lseek(file.get(), position, SEEK_DATA);
                if (data < 0) {
                    break;
                }
                const off_t hole = ::lseek(file.get(), data, SEEK_HOLE);
                out << data << "+" << (hole - data) << ";";
                position = hole;
            }
        }
        out << "\n";
        if (S_ISDIR(status.st_mode)) {
            XRWDescriptor sub(
                isRoot ? ::fcntl(directory, F_DUPFD_CLOEXEC, 0)
                       : ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            if (!sub.valid()) {
                out << XRWTreeEntryName::display(shown) << " cannot-open\n";
                return;
            }
            for (const auto& child : sortedNames(sub.get())) {
                // Children of the root are shown by bare name, without the root's own "." before
                // them. The parent's descriptor stays open during the recursion, so each level of
                // depth uses one more.
                line(sub.get(), child, isRoot ? child : shown + "/" + child);
            }
        }
    }
};

void collect(int directory, const std::string& prefix, std::vector<std::string>& out) {
    for (const auto& name : sortedNames(directory)) {
        const std::string shown = prefix.empty() ? name : prefix + "/" + name;
        out.push_back(shown);
        // Opening doubles as the test for a directory: O_DIRECTORY turns away other kinds and
        // O_NOFOLLOW turns away symbolic links, so links are listed but not entered.
        XRWDescriptor sub(
            ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.valid()) {
            collect(sub.get(), shown, out);
        }
    }
}

} // namespace

// A root that cannot be opened is reported in the returned text, so a comparison with a real
// listing fails and shows the reason.
std::string listing(const std::string& root, const ListingOptions& options) {
    XRWDescriptor top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid()) {
        return "cannot open " + root;
    }
    Lister lister{options, {}, {}};
    lister.line(top.get(), "", ".");
    return lister.out.str();
}

std::vector<std::string> names(const std::string& root) {
    std::vector<std::string> out;
    XRWDescriptor top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.valid()) {
        collect(top.get(), "", out);
    }
    return out;
}

XRW::XRWTreeOutcome backup(XRW::XRWTreeArchiveWriter::Options options, const std::string& archive,
                           const std::function<void(XRW::XRWTreeArchiveWriter&)>& configure) {
    XRWDescriptor file(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    XRW::XRWTreeArchiveWriter writer(
        std::move(options), [&file](const void* data, std::size_t size, std::string& reason) {
            const char* bytes = static_cast<const char*>(data);
            while (size > 0) {
                // write may take fewer bytes than it was offered, so the rest is offered again
                // until nothing is left.
                const ssize_t written = ::write(file.get(), bytes, size);
                if (written <= 0) {
                    reason = std::string("cannot write the archive: ") + std::strerror(errno);
                    return false;
                }
                bytes += written;
                size -= static_cast<std::size_t>(written);
            }
            return true;
        });
    if (configure) {
        // The hook sees the finished writer before any data flows, so a test can adjust it in
        // time.
        configure(writer);
    }
    return writer.write();
}

XRW::XRWTreeOutcome
restoreBytes(XRW::XRWTreeArchiveExtractor::Options options, const std::string& bytes,
             const std::function<void(XRW::XRWTreeArchiveExtractor&)>& configure) {
    std::size_t position = 0;
    XRW::XRWTreeArchiveExtractor extractor(
        std::move(options),
        [&bytes, &position](void* buffer, std::size_t capacity, std::size_t& got, std::string&) {
            // Once the bytes are used up this becomes 0, which tells the extractor that the input
            // has ended. Ten bytes read with a capacity of four arrive as 4, 4, 2 and then 0.
            got = std::min(capacity, bytes.size() - position);
            std::memcpy(buffer, bytes.data() + position, got);
            position += got;
            return true;
        });
    if (configure) {
        configure(extractor);
    }
    return extractor.extract();
}

XRW::XRWTreeOutcome restore(XRW::XRWTreeArchiveExtractor::Options options,
                            const std::string& archive,
                            const std::function<void(XRW::XRWTreeArchiveExtractor&)>& configure) {
    XRWDescriptor file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    XRW::XRWTreeArchiveExtractor extractor(
        std::move(options),
        [&file](void* buffer, std::size_t capacity, std::size_t& got, std::string& reason) {
            const ssize_t read = ::read(file.get(), buffer, capacity);
            // An error must be told apart from the end of the file, which is a successful read of
            // 0 bytes.
            if (read < 0) {
                reason = std::string("cannot read the archive: ") + std::strerror(errno);
                return false;
            }
            got = static_cast<std::size_t>(read);
            return true;
        });
    if (configure) {
        configure(extractor);
    }
    return extractor.extract();
}

namespace {

la_ssize_t appendBlock(archive*, void* client, const void* buffer, size_t length) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    // libarchive takes the return value as the number of bytes consumed, so the whole length is
    // reported.
    return static_cast<la_ssize_t>(length);
}

} // namespace

std::string archiveOf(const std::vector<Entry>& entries) {
    std::string bytes;
    archive* out = archive_write_new();
    archive_write_set_format_pax(out);
    // Keeps libarchive from padding the last block to its full block size, so the result stays
    // small.
    archive_write_set_bytes_in_last_block(out, 1);
    archive_write_open(out, &bytes, nullptr, &appendBlock, nullptr);
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_copy_pathname(entry, item.name.c_str());
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (item.kind) {
        case Entry::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            // A tar header carries the size ahead of the data, so it must be known before the
            // header is written.
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
            break;
        case Entry::Directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
            break;
        case Entry::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_perm(entry, 0777);
            archive_entry_copy_symlink(entry, item.content.c_str());
            break;
        case Entry::HardLink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            // For a link, content holds the name it points to. The size is 0 because the data
            // belongs to the entry linked to.
            archive_entry_copy_hardlink(entry, item.content.c_str());
            archive_entry_set_size(entry, 0);
            break;
        case Entry::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_perm(entry, 0600);
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        case Entry::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            archive_entry_set_perm(entry, 0600);
            break;
        }
        // Zero means that the default for the kind, set above, stays in force.
        if (item.mode != 0) {
            archive_entry_set_perm(entry, item.mode);
        }
        for (const auto& attribute : item.xattrs) {
            archive_entry_xattr_add_entry(entry, attribute.first.c_str(), attribute.second.data(),
                                          attribute.second.size());
        }
        archive_write_header(out, entry);
        if (item.kind == Entry::File && !item.content.empty()) {
            archive_write_data(out, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    // Closing writes the end-of-archive marker and flushes what libarchive still buffers into
    // bytes, so it must come before the return.
    archive_write_close(out);
    archive_write_free(out);
    return bytes;
}

// Makes just the 512-byte header; content and its padding are up to the caller, and size is
// written as given. A name longer than 100 bytes is cut to fit its field.
std::string ustarHeader(const std::string& name, std::size_t size, char type) {
    std::string block(512, '\0');
    block.replace(0, std::min<std::size_t>(name.size(), 100), name.substr(0, 100));
    std::snprintf(&block[100], 8, "%07o", 0644);
    std::snprintf(&block[108], 8, "%07o", 0);
    std::snprintf(&block[116], 8, "%07o", 0);
    // Eleven octal digits and the terminating zero fill the 12-byte field exactly: a size of 10
    // gives 00000000012.
    std::snprintf(&block[124], 12, "%011zo", size);
    std::snprintf(&block[136], 12, "%011o", 1700000000);
    block[156] = type;
    block.replace(257, 6, std::string("ustar\0", 6));
    block.replace(263, 2, "00");
    // The checksum is defined over the header with its own field filled with spaces, so this comes
    // after the other fields are set and before the sum.
    block.replace(148, 8, "        ");
    unsigned sum = 0;
    for (const char c : block) {
        sum += static_cast<unsigned char>(c);
    }
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    // Six digits and a zero byte fill offsets 148 to 154, and the space goes to 155. Six are
    // enough: 512 bytes of 255 add up to 130560, which is 377000 in octal.
    block.replace(148, 7, std::string(checksum, 7));
    block[155] = ' ';
    return block;
}

namespace {

bool check(bool ok, const std::string& what, std::string& why) {
    // Keeps the first failure only, since later ones are often just its consequences.
    if (!ok && why.empty()) {
        why = what + ": " + std::strerror(errno);
    }
    return ok;
}

void setTime(const std::string& path, time_t seconds, long nanoseconds) {
    // Access and modification time get the same value, and AT_SYMLINK_NOFOLLOW sets them on a
    // symbolic link itself, as the dangling one needs.
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

} // namespace

// The fidelity tree: plain, empty and set-user-ID files; a sparse file that starts and ends
// with holes and one that is all hole; nested directories with their own modes; three
// names of one file (hard links) in different directories; symbolic links to a missing
// relative target, a missing absolute one and a directory; a FIFO; names with a space, a
// newline, bytes that are not UTF-8, a 255-byte name; a path of more than 4096 bytes;
// extended attributes (one with binary value) on a file, a directory and the root; an
// access ACL on a file and access and default ACLs on a directory; files owned by ids
// that have no name here and by nobody; a character device when run as root; times with
// nanoseconds on files, links and directories.
bool buildFidelityTree(const std::string& root, std::string& why) {
    // check() writes only into an empty string, so text left by the caller would hide the first
    // failure and make the result false.
    why.clear();
    const auto at = [&root](const std::string& name) { return root + "/" + name; };
    bool ok = true;
    ok &= check(::chmod(root.c_str(), 0750) == 0, "chmod root", why);
    writeFile(at("plain"), "hello, tree\n");
    writeFile(at("empty"), "");
    writeFile(at("setuid"), "#!/bin/sh\n");
    // The mode is set after the content, because a write by an ordinary user can clear the
    // set-user-ID bit.
    ok &= check(::chmod(at("setuid").c_str(), 04755) == 0, "chmod setuid", why);
    {
        XRWDescriptor file(::open(at("sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640));
        // Extending an empty file to 64 MiB leaves it all hole. The two writes at 8 MiB and 32 MiB
        // then split it into a hole at the start, one between them and one at the end.
        ok &= check(file.valid() && ::ftruncate(file.get(), 64 << 20) == 0, "sparse", why);
        const std::string a(4096, 'A');
        const std::string b(8192, 'B');
        ok &= check(::pwrite(file.get(), a.data(), a.size(), 8 << 20) == 4096, "sparse a", why);
        ok &= check(::pwrite(file.get(), b.data(), b.size(), 32 << 20) == 8192, "sparse b", why);
    }
    {
        XRWDescriptor file(::open(at("allhole").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        ok &= check(file.valid() && ::ftruncate(file.get(), 16 << 20) == 0, "allhole", why);
    }
    ok &= check(::mkdir(at("dir").c_str(), 0711) == 0, "mkdir dir", why);
    ok &= check(::mkdir(at("dir/sub").c_str(), 0700) == 0, "mkdir sub", why);
    writeFile(at("dir/hard1"), std::string(10000, 'h'));
    ok &= check(::link(at("dir/hard1").c_str(), at("hard2").c_str()) == 0, "link", why);
    ok &= check(::link(at("dir/hard1").c_str(), at("dir/sub/hard3").c_str()) == 0, "link", why);
    ok &= check(::symlink("no/such/target", at("dangling").c_str()) == 0, "symlink", why);
    ok &= check(::symlink("/nonexistent/elsewhere", at("absolute").c_str()) == 0, "symlink", why);
    ok &= check(::symlink("dir", at("dirlink").c_str()) == 0, "symlink", why);
    ok &= check(::mkfifo(at("fifo").c_str(), 0640) == 0, "mkfifo", why);
    writeFile(at("with space"), "space\n");
    writeFile(at("new\nline"), "newline\n");
    writeFile(at("bytes\xff\xfe\x80"), "not utf-8\n");
    writeFile(at(std::string(255, 'n')), "long name\n");
    {
        std::string path = at("deep");
        ok &= check(::mkdir(path.c_str(), 0755) == 0, "mkdir deep", why);
        XRWDescriptor current(::open(path.c_str(), O_RDONLY | O_DIRECTORY));
        // Ten names of 241 bytes and eight of 242 make 4346 bytes, or 4364 with their slashes,
        // which is over the 4096-byte path limit. Each level is therefore made relative to the one
        // above.
        for (int level = 0; level < 18 && current.valid(); ++level) {
            const std::string name = std::string(240, 'd') + std::to_string(level);
            ok &= check(::mkdirat(current.get(), name.c_str(), 0755) == 0, "mkdir deep", why);
            // The argument is evaluated before reset runs, so the parent's descriptor is still
            // open while the child is opened through it.
            current.reset(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
        }
        XRWDescriptor leaf(::openat(current.get(), "leaf", O_WRONLY | O_CREAT, 0644));
        ok &= check(leaf.valid() && ::write(leaf.get(), "deep\n", 5) == 5, "deep leaf", why);
        const timespec times[2] = {{1600000000, 5}, {1600000000, 5}};
        ::futimens(leaf.get(), times);
    }
    ok &= check(::setxattr(at("plain").c_str(), "user.note", "a note", 6, 0) == 0, "xattr", why);
    // The value starts with a zero byte, so its length of 4 is passed explicitly.
    ok &= check(::setxattr(at("plain").c_str(), "user.binary", "\0\x01\x02\xff", 4, 0) == 0,
                "xattr", why);
    ok &= check(::setxattr(at("dir").c_str(), "user.dir", "d", 1, 0) == 0, "xattr", why);
    ok &= check(::setxattr(root.c_str(), "user.root", "r", 1, 0) == 0, "xattr", why);
    writeFile(at("acl-file"), "acl\n");
    ok &= check(::mkdir(at("acl-dir").c_str(), 0750) == 0, "mkdir acl-dir", why);
    ok &= check(shell("setfacl -m u:12345:rw-,g:54321:r-- " + quote(at("acl-file"))) == 0,
                "setfacl", why);
    // The first call sets the access list of the directory itself, the second its default list,
    // which new entries inherit.
    ok &= check(shell("setfacl -m u:12345:r-x " + quote(at("acl-dir")) + " && setfacl -d -m " +
                      "u:12345:r-x " + quote(at("acl-dir"))) == 0,
                "setfacl -d", why);
    // Giving files to other ids and making device nodes need privileges, so an ordinary user gets
    // a tree without them.
    if (::geteuid() == 0) {
        writeFile(at("owned"), "owned by ids without names\n");
        ok &= check(::chown(at("owned").c_str(), 12345, 54321) == 0, "chown", why);
        ok &= check(::lchown(at("dangling").c_str(), 12345, 54321) == 0, "lchown", why);
        ok &= check(::chown(at("dir/sub").c_str(), 65534, 65534) == 0, "chown", why);
        ok &=
            check(::mknod(at("chardev").c_str(), S_IFCHR | 0620, makedev(1, 3)) == 0, "mknod", why);
    }
    // Times are set last, because adding an entry to a directory changes that directory's
    // modification time.
    setTime(at("plain"), 1000000000, 123456789);
    setTime(at("dangling"), 2000000000, 987654321);
    setTime(at("fifo"), 1500000000, 1);
    setTime(at("dir/sub"), 1400000000, 999999999);
    setTime(at("dir"), 1300000000, 42);
    return ok && why.empty();
}

} // namespace XRWTreeTest
