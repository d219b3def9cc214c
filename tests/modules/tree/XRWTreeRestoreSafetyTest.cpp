// SPDX-License-Identifier: Apache-2.0
// Restores that must not hand out more than the archive holds, or less: damaged compressed
// archives refused, privilege kept back unless root asks for it, metadata never applied
// through a name an entry was swapped for, and hard-linked data kept under a selected name.
#include "tests/modules/tree/TreeTestSupport.h"

#include "modules/tree/XRWTreeArchiveExtractor.h"
#include "modules/tree/XRWTreeArchiveWriter.h"
#include "xrw/fs/XRWCleanupRegistry.h"
#include "xrw/fs/XRWStagingName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using namespace XRW;
using namespace XRWTreeTest;

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Bytes that no compressor can shrink, so a flipped byte lands in stored data and only the
// format's own check can tell.
std::string noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<char>(seed >> 16);
    }
    return bytes;
}

bool haveCommand(const std::string& name) {
    return shell("command -v " + name + " >/dev/null 2>&1") == 0;
}

class RestoreSafetyTest : public ::testing::Test {
protected:
    XRWTreeArchiveExtractor::Options extractorOptions(const std::string& target) const {
        XRWTreeArchiveExtractor::Options options;
        options.target = target;
        return options;
    }

    ScratchDirectory scratch;
};

// While a restore runs, what it fills is in the process's clean-up list, which a signal
// handler empties: a staging directory named as every temporary of the kit is, or the
// contents of a target filled in place (the target itself kept).
TEST_F(RestoreSafetyTest, WhatARestoreFillsIsRemovedByTheCleanUpOfAFatalSignal) {
    struct Case {
        const char* name;
        bool inPlace;
    };
    const Case cases[] = {{"staging directory", false}, {"in place", true}};
    const std::string bytes = archiveOf({{Entry::Directory, "d"}, {Entry::File, "d/f", "data"}});
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        ScratchDirectory parent;
        const std::string target = parent / "target";
        if (item.inPlace) {
            ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        }
        const int registered = XRWCleanupRegistry::size();
        XRWTreeArchiveExtractor::Options options = extractorOptions(target);
        options.intoEmptyDirectory = item.inPlace;
        std::size_t offset = 0;
        std::vector<std::string> whileRunning;
        int registeredWhileRunning = 0;
        XRWTreeArchiveExtractor extractor(
            options, [&](void* buffer, std::size_t capacity, std::size_t& got, std::string& why) {
                if (offset == bytes.size()) {
                    // Everything but the end: what was restored is there, and registered.
                    whileRunning = names(parent.path());
                    registeredWhileRunning = XRWCleanupRegistry::size();
                    XRWCleanupRegistry::removeAll();
                    why = "stopped by the test";
                    return false;
                }
                got = std::min(capacity, bytes.size() - 1024 - offset);
                std::memcpy(buffer, bytes.data() + offset, got);
                offset += got;
                offset = offset == bytes.size() - 1024 ? bytes.size() : offset;
                return true;
            });
        const XRWTreeOutcome outcome = extractor.extract();
        EXPECT_FALSE(outcome.ok());
        EXPECT_EQ(registeredWhileRunning, registered + 1);
        ASSERT_FALSE(whileRunning.empty());
        if (item.inPlace) {
            EXPECT_EQ(whileRunning.front(), "target");
        } else {
            const std::string prefix = XRWStagingName::prefix("target");
            EXPECT_EQ(whileRunning.front().compare(0, prefix.size(), prefix), 0)
                << whileRunning.front();
            EXPECT_EQ(whileRunning.front().size(), prefix.size() + XRWStagingName::m_randomLength);
        }
        EXPECT_EQ(names(parent.path()),
                  item.inPlace ? std::vector<std::string>{"target"} : std::vector<std::string>{});
        EXPECT_EQ(XRWCleanupRegistry::size(), registered);
    }
}

// Each compressed format's own check is enforced: a flipped data byte, a damaged trailer
// (CRC, length or content checksum) and a cut stream all fail the run and leave nothing,
// while the intact stream, and one in two members, restore the data exactly.
TEST_F(RestoreSafetyTest, DamagedCompressedArchivesAreRefusedAndLeaveNothing) {
    const std::string data = noise(200000, 7);
    const std::string tar = archiveOf({{Entry::Directory, "d", ""}, {Entry::File, "d/f", data}});
    const std::string plain = scratch / "plain.tar";
    writeFile(plain, tar);

    enum Damage { None, DataByte, TrailerByte, Cut, TwoMembers };
    struct Format {
        const char* command; // compresses standard input to standard output
        std::size_t trailer; // a byte this far from the end lies in the format's check
    };
    const Format formats[] = {
        {"gzip -c", 8},    // CRC-32 (the length is the last four bytes)
        {"gzip -c", 2},    // the length of the uncompressed data
        {"zstd -q -c", 2}, // the content checksum (XXH64, low four bytes)
        {"lz4 -q -c", 2},  // the content checksum
        {"xz -c", 0},      // (the check sits before the index: damaged data covers it)
        {"bzip2 -c", 2},   // the combined stream CRC
    };
    struct Case {
        const char* name;
        Damage damage;
        bool restores;
    };
    const Case cases[] = {
        {"intact", None, true},
        {"a flipped data byte", DataByte, false},
        {"a damaged trailer", TrailerByte, false},
        {"cut short", Cut, false},
        {"two members", TwoMembers, true},
    };
    std::string missing;
    int index = 0;
    for (const auto& format : formats) {
        const std::string tool =
            std::string(format.command).substr(0, std::string(format.command).find(' '));
        if (!haveCommand(tool)) {
            missing += " " + tool;
            continue;
        }
        const std::string packed = scratch / "packed";
        ASSERT_EQ(shell(std::string(format.command) + " < " + quote(plain) + " > " + quote(packed)),
                  0);
        const std::string bytes = readFile(packed);
        for (const auto& item : cases) {
            SCOPED_TRACE(std::string(format.command) + ", " + item.name);
            std::string damaged = bytes;
            switch (item.damage) {
            case None:
                break;
            case DataByte:
                damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x10);
                break;
            case TrailerByte:
                if (format.trailer == 0) {
                    continue;
                }
                damaged[damaged.size() - format.trailer] =
                    static_cast<char>(damaged[damaged.size() - format.trailer] ^ 0x01);
                break;
            case Cut:
                damaged.resize(damaged.size() - 3);
                break;
            case TwoMembers: {
                const std::string first = scratch / "first";
                const std::string second = scratch / "second";
                writeFile(first, tar.substr(0, tar.size() / 2));
                writeFile(second, tar.substr(tar.size() / 2));
                ASSERT_EQ(shell(std::string(format.command) + " < " + quote(first) + " > " +
                                quote(packed) + " && " + format.command + " < " + quote(second) +
                                " >> " + quote(packed)),
                          0);
                damaged = readFile(packed);
                break;
            }
            }
            const std::string target = scratch / ("target-" + std::to_string(index++));
            const auto outcome = restoreBytes(extractorOptions(target), damaged);
            if (item.restores) {
                ASSERT_TRUE(outcome.ok()) << outcome.error;
                EXPECT_EQ(readFile(target + "/d/f"), data);
            } else {
                EXPECT_FALSE(outcome.ok()) << "restored from a damaged archive";
                EXPECT_NE(outcome.error.find(tool), std::string::npos) << outcome.error;
                EXPECT_FALSE(exists(target));
            }
        }
    }
    for (const auto& name : names(scratch.path())) {
        EXPECT_NE(name[0], '.') << "a staging directory was left: " << name;
    }
    if (!missing.empty()) {
        GTEST_SKIP() << "these compressors are not installed, their formats were not tried:"
                     << missing;
    }
}

// The zstd archives of a backup carry a content checksum, so damage to stored data is found.
TEST_F(RestoreSafetyTest, ZstdBackupCarriesAContentChecksum) {
    const std::string source = scratch / "source";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    const std::string data = noise(300000, 11);
    writeFile(source + "/f", data);
    XRWTreeArchiveWriter::Options options;
    options.root = source;
    options.compression = XRWTreeArchiveWriter::Compression::Zstd;
    const std::string archive = scratch / "tree.tar.zst";
    ASSERT_TRUE(backup(options, archive).ok());
    const std::string bytes = readFile(archive);

    const auto good = restoreBytes(extractorOptions(scratch / "good"), bytes);
    ASSERT_TRUE(good.ok()) << good.error;
    EXPECT_EQ(readFile(scratch / "good/f"), data);
    if (haveCommand("zstd")) {
        std::string shown;
        ASSERT_EQ(shell("zstd -lv " + quote(archive) + " 2>&1", &shown), 0);
        EXPECT_NE(shown.find("Check: XXH64"), std::string::npos) << shown;
    }
    std::string damaged = bytes;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x04);
    const auto outcome = restoreBytes(extractorOptions(scratch / "bad"), damaged);
    EXPECT_FALSE(outcome.ok()) << "a flipped byte restored silently";
    EXPECT_NE(outcome.error.find("zstd"), std::string::npos) << outcome.error;
    EXPECT_FALSE(exists(scratch / "bad"));
}

// A file capability gives what a set-user-ID bit gives, so it is restored only where
// those bits are: as root, asked for with allowSpecial; otherwise it is left out, saying so.
TEST_F(RestoreSafetyTest, FileCapabilitiesAreRestoredOnlyWhereSetIdBitsAre) {
    // struct vfs_cap_data, revision 2: effective, with CAP_NET_BIND_SERVICE permitted.
    const std::string capability("\x01\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00"
                                 "\x00\x00\x00\x00\x00\x00\x00\x00",
                                 20);
    const bool root = ::geteuid() == 0;
    Entry tool{Entry::File, "tool", "#!/bin/sh\n", 04755, {{"security.capability", capability}}};
    const std::string bytes = archiveOf({tool});
    struct Case {
        const char* name;
        bool allowSpecial;
        bool restored;
    };
    const Case cases[] = {
        {"not asked for", false, false},
        {"asked for, as root", true, root},
    };
    int index = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        if (item.allowSpecial && !root) {
            continue; // only root may ask; the sink refuses special=yes for anyone else
        }
        const std::string target = scratch / ("target-" + std::to_string(index++));
        auto options = extractorOptions(target);
        options.allowSpecial = item.allowSpecial;
        const auto outcome = restoreBytes(options, bytes);
        ASSERT_TRUE(outcome.ok()) << outcome.error;
        char value[64];
        const ssize_t size =
            ::getxattr((target + "/tool").c_str(), "security.capability", value, sizeof value);
        std::string warnings;
        for (const auto& warning : outcome.warnings) {
            warnings += warning + "\n";
        }
        struct stat status {};
        ASSERT_EQ(::stat((target + "/tool").c_str(), &status), 0);
        if (item.restored) {
            if (size < 0 && (errno == ENOTSUP || errno == EOPNOTSUPP)) {
                GTEST_SKIP() << "this file system keeps no file capabilities";
            }
            EXPECT_EQ(std::string(value, static_cast<std::size_t>(std::max<ssize_t>(size, 0))),
                      capability);
            EXPECT_EQ(status.st_mode & 07777, 04755u);
        } else {
            EXPECT_LT(size, 0) << "a file capability was restored without being asked for";
            EXPECT_EQ(status.st_mode & 07777, 0755u);
            EXPECT_NE(warnings.find("entry 'tool': security.* extended attributes"),
                      std::string::npos)
                << warnings;
            EXPECT_NE(warnings.find("set-user-ID and set-group-ID bits not restored"),
                      std::string::npos)
                << warnings;
        }
    }
}

// An entry swapped for a symbolic link to a file outside, after it was made and before its
// metadata was applied (as someone who can write the target directory may do during a
// restore by root), leads no change to that file: every piece of metadata goes through a
// descriptor of the entry that was made.
TEST_F(RestoreSafetyTest, MetadataNeverFollowsAnEntrySwappedForASymlink) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        Entry entry;
        bool needsRoot;
    };
    const Case cases[] = {
        {"FIFO", {Entry::Fifo, "p", "", 0666, {{"user.note", "x"}}}, false},
        {"device node", {Entry::CharDevice, "dev", "", 0666, {{"trusted.note", "x"}}}, true},
    };
    std::string skipped;
    int index = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        if (item.needsRoot && !root) {
            skipped += std::string(" ") + item.name;
            continue;
        }
        const std::string outside = scratch / ("outside-" + std::to_string(index));
        writeFile(outside, "not yours\n");
        ASSERT_EQ(::chmod(outside.c_str(), 0640), 0);
        const std::string target = scratch / ("target-" + std::to_string(index++));
        ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        struct stat before {};
        ASSERT_EQ(::stat(outside.c_str(), &before), 0);

        auto options = extractorOptions(target);
        options.intoEmptyDirectory = true;
        options.allowSpecial = root;
        const std::string swapped = target + "/" + item.entry.name;
        bool swappedIt = false;
        const auto outcome =
            restoreBytes(options, archiveOf({item.entry}), [&](XRWTreeArchiveExtractor& extractor) {
                extractor.setMade([&](const std::string& name) {
                    if (name == item.entry.name) {
                        const std::string link = target + "/.swap";
                        swappedIt = ::symlink(outside.c_str(), link.c_str()) == 0 &&
                                    ::rename(link.c_str(), swapped.c_str()) == 0;
                    }
                });
            });
        ASSERT_TRUE(swappedIt);
        EXPECT_TRUE(outcome.ok()) << outcome.error;
        struct stat after {};
        ASSERT_EQ(::stat(outside.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0640u) << "the mode went through the link";
        EXPECT_EQ(after.st_mtime, before.st_mtime) << "the times went through the link";
        EXPECT_EQ(after.st_uid, before.st_uid);
        char value[16];
        EXPECT_LT(::getxattr(outside.c_str(), item.needsRoot ? "trusted.note" : "user.note", value,
                             sizeof value),
                  0)
            << "an extended attribute went through the link";
        EXPECT_EQ(readFile(outside), "not yours\n");
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "not root, so these kinds were not restored:" << skipped;
    }
}

// A selective restore takes the data of a selected hard link even when the file's first
// name, under which the archive holds the data, was not selected; and a selector that also
// reads as a glob selects the entry of exactly its name.
TEST_F(RestoreSafetyTest, SelectedHardLinksGetTheirDataAndExactNamesSelectThemselves) {
    const std::string bytes = archiveOf({{Entry::Directory, "a"},
                                         {Entry::File, "a/file", "linked data\n", 0640},
                                         {Entry::File, "a/other", "not selected\n"},
                                         {Entry::Directory, "b"},
                                         {Entry::HardLink, "b/link", "a/file"},
                                         {Entry::Directory, "c"},
                                         {Entry::HardLink, "c/link", "a/file"},
                                         {Entry::File, "br[1]", "exact\n"}});
    struct Case {
        const char* name;
        std::vector<std::string> selectors;
        bool inPlace;
        std::vector<std::string> names;             // what the target holds afterwards
        std::vector<std::string> linkedToEachOther; // names that must be one file
    };
    const Case cases[] = {
        {"the link's directory", {"b"}, false, {"b", "b/link"}, {}},
        {"the link's directory, in place", {"b"}, true, {"b", "b/link"}, {}},
        {"two links of one file",
         {"b", "c/link"},
         false,
         {"b", "b/link", "c", "c/link"},
         {"b/link", "c/link"}},
        {"the first name too",
         {"a/file", "b"},
         false,
         {"a", "a/file", "b", "b/link"},
         {"a/file", "b/link"}},
        {"a name that reads as a glob", {"br[1]"}, false, {"br[1]"}, {}},
    };
    int index = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string target = scratch / ("target-" + std::to_string(index++));
        auto options = extractorOptions(target);
        options.selectors = item.selectors;
        options.intoEmptyDirectory = item.inPlace;
        if (item.inPlace) {
            ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        }
        const auto outcome = restoreBytes(options, bytes);
        ASSERT_TRUE(outcome.ok()) << outcome.error;
        EXPECT_EQ(names(target), item.names) << "nothing kept aside is left behind";
        for (const auto& name : item.names) {
            if (name.find("link") != std::string::npos) {
                EXPECT_EQ(readFile(target + "/" + name), "linked data\n") << name;
                struct stat status {};
                ASSERT_EQ(::stat((target + "/" + name).c_str(), &status), 0);
                EXPECT_EQ(status.st_mode & 07777, 0640u) << name;
            }
        }
        if (!item.linkedToEachOther.empty()) {
            struct stat first {};
            struct stat second {};
            ASSERT_EQ(::stat((target + "/" + item.linkedToEachOther[0]).c_str(), &first), 0);
            ASSERT_EQ(::stat((target + "/" + item.linkedToEachOther[1]).c_str(), &second), 0);
            EXPECT_EQ(first.st_ino, second.st_ino);
            EXPECT_EQ(first.st_nlink, 2u);
        }
        if (item.names == std::vector<std::string>{"br[1]"}) {
            EXPECT_EQ(readFile(target + "/br[1]"), "exact\n");
        }
    }
}

// A directory's metadata waits only while entries still go into it, and is applied again
// when the archive comes back to it later, whatever the order of the entries.
TEST_F(RestoreSafetyTest, DirectoryMetadataSurvivesEntriesThatComeBackToIt) {
    constexpr time_t kArchiveTime = 1700000000; // every entry's time in archiveOf
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"the directory first, a sibling, then its content",
         {{Entry::Directory, "a", "", 0555}, {Entry::Directory, "b"}, {Entry::File, "a/x", "x"}},
         {"a", "a/x", "b"}},
        {"the content first, a sibling, then the directory",
         {{Entry::File, "a/x", "x"}, {Entry::Directory, "b"}, {Entry::Directory, "a", "", 0555}},
         {"a", "a/x", "b"}},
        {"deeper, back and forth",
         {{Entry::Directory, "a", "", 0555},
          {Entry::File, "a/b/c", "c"},
          {Entry::Directory, "d"},
          {Entry::File, "a/b/e", "e"},
          {Entry::Directory, "d/f"},
          {Entry::File, "a/g", "g"}},
         {"a", "a/b", "a/b/c", "a/b/e", "a/g", "d", "d/f"}},
    };
    int index = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string target = scratch / ("target-" + std::to_string(index++));
        const auto outcome = restoreBytes(extractorOptions(target), archiveOf(item.entries));
        ASSERT_TRUE(outcome.ok()) << outcome.error;
        EXPECT_EQ(names(target), item.names);
        struct stat status {};
        ASSERT_EQ(::stat((target + "/a").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0555u);
        EXPECT_EQ(status.st_mtime, kArchiveTime) << "a later entry left its time on 'a'";
        for (const auto& entry : item.entries) {
            if (entry.kind == Entry::Directory) {
                ASSERT_EQ(::lstat((target + "/" + entry.name).c_str(), &status), 0);
                EXPECT_EQ(status.st_mtime, kArchiveTime) << entry.name;
            }
        }
    }
}

// What a restore keeps for the directories' metadata does not grow with their number: a
// restore of many directories peaks at about the memory of a restore of a few.
TEST_F(RestoreSafetyTest, MemoryDoesNotGrowWithTheNumberOfDirectories) {
#if defined(XRW_SANITIZED)
    GTEST_SKIP() << "a sanitizer's own bookkeeping of every allocation hides what is measured";
#endif
    // Each step in a child of its own, so that the archive made in memory for one count
    // leaves nothing in the process that the next restore starts from.
    const auto inChild = [](const std::function<bool()>& work, rusage* usage) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(work() ? 0 : 1);
        }
        int status = 0;
        rusage own{};
        return child > 0 && ::wait4(child, &status, 0, usage != nullptr ? usage : &own) == child &&
               WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    const auto peakOf = [&](std::size_t directories) -> long {
        const std::string archive = scratch / ("dirs-" + std::to_string(directories) + ".tar");
        const std::string target = scratch / ("dirs-" + std::to_string(directories));
        const bool made = inChild(
            [&] {
                std::vector<Entry> entries;
                for (std::size_t i = 0; i < directories; ++i) {
                    entries.emplace_back(Entry::Directory, "d" + std::to_string(i), "", 0750);
                }
                writeFile(archive, archiveOf(entries));
                return true;
            },
            nullptr);
        rusage usage{};
        if (!made ||
            !inChild([&] { return restore(extractorOptions(target), archive).ok(); }, &usage)) {
            return -1;
        }
        return usage.ru_maxrss; // kilobytes
    };
    const long few = peakOf(100);
    const long many = peakOf(50000);
    ASSERT_GT(few, 0) << "the restore of 100 directories failed";
    ASSERT_GT(many, 0) << "the restore of 50000 directories failed";
    EXPECT_LT(many - few, 3 * 1024)
        << "50000 directories took " << (many - few) << " KB more than 100";
}

// A restore that fails late, after the directories' read-only modes were applied, still
// removes all it made, also for a user whom those modes bind (nobody, when this runs as
// root); a target filled in place gets its own mode and time back.
TEST_F(RestoreSafetyTest, LateFailureLeavesNoReadOnlyRemains) {
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const std::string bytes = archiveOf({{Entry::Directory, ".", "", 0555},
                                         {Entry::Directory, "sub", "", 0555},
                                         {Entry::File, "sub/f", "data", 0444}});
    struct Case {
        const char* name;
        bool inPlace;
    };
    const Case cases[] = {{"staged, the commit refused", false},
                          {"in place, discarded after the restore", true}};
    int index = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string work = scratch / ("work-" + std::to_string(index++));
        ASSERT_EQ(::mkdir(work.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
        const std::string target = work + "/target";
        const pid_t child = ::fork();
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                ::_exit(10);
            }
            if (item.inPlace && ::mkdir(target.c_str(), 0750) != 0) {
                ::_exit(11);
            }
            struct stat before {};
            ::stat(target.c_str(), &before);
            auto options = extractorOptions(target);
            options.intoEmptyDirectory = item.inPlace;
            std::size_t offset = 0;
            XRWTreeArchiveExtractor extractor(
                options, [&](void* buffer, std::size_t capacity, std::size_t& got, std::string&) {
                    got = std::min(capacity, bytes.size() - offset);
                    std::memcpy(buffer, bytes.data() + offset, got);
                    offset += got;
                    return true;
                });
            if (!extractor.extractPending().ok()) {
                ::_exit(12);
            }
            if (item.inPlace) {
                extractor.discard();
            } else {
                // Someone made the target meanwhile: the rename into place is refused.
                if (::mkdir(target.c_str(), 0755) != 0 || extractor.commit().ok()) {
                    ::_exit(13);
                }
            }
            if (names(work) != std::vector<std::string>{"target"} || !names(target).empty()) {
                ::_exit(14);
            }
            struct stat after {};
            ::stat(target.c_str(), &after);
            if (item.inPlace && ((after.st_mode & 07777) != 0750 ||
                                 after.st_mtim.tv_sec != before.st_mtim.tv_sec)) {
                ::_exit(15);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "10: cannot drop privileges, 11: cannot make the target, 12: the restore "
               "failed, 13: the commit was not refused, 14: something was left, 15: the "
               "target's own mode or time was not put back";
    }
}

// An owner number the archive holds that does not fit this system's numbers is not cut to
// one that does (which would give the file to someone else): the owner is left, saying so.
TEST_F(RestoreSafetyTest, OutOfRangeOwnerIsNotTruncated) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "owners are restored only by root";
    }
    // A ustar header whose user number is 2^32 + 1000 in base-256: truncated, it reads 1000.
    std::string header = ustarHeader("f", 0);
    const std::uint64_t number = (std::uint64_t(1) << 32) + 1000;
    header[108] = static_cast<char>(0x80);
    for (int i = 0; i < 7; ++i) {
        header[109 + i] = static_cast<char>((number >> (8 * (6 - i))) & 0xff);
    }
    std::memset(&header[148], ' ', 8);
    unsigned sum = 0;
    for (const char byte : header) {
        sum += static_cast<unsigned char>(byte);
    }
    std::snprintf(&header[148], 8, "%06o", sum);
    const std::string target = scratch / "target";
    auto options = extractorOptions(target);
    options.numericOwner = true;
    const auto outcome = restoreBytes(options, header + std::string(1024, '\0'));
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    struct stat status {};
    ASSERT_EQ(::lstat((target + "/f").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u) << "the number was cut to " << status.st_uid;
    ASSERT_EQ(outcome.warnings.size(), 1u);
    EXPECT_EQ(outcome.warnings[0], "entry 'f': owner not restored: the archive's number " +
                                       std::to_string(number) +
                                       " is out of the range of this system's user numbers");
}

// Modification times before 1970 with a fraction are read and written as POSIX (and GNU
// tar) read them: "-1.5" is a second and a half before 1970, not half a second.
TEST_F(RestoreSafetyTest, NegativeFractionalTimesKeepTheirPosixMeaning) {
    if (!haveCommand("tar")) {
        GTEST_SKIP() << "GNU tar is not installed; it is the other side of this check";
    }
    struct Case {
        const char* name;
        timespec time;
    };
    const Case cases[] = {
        {"1.5 s before 1970", {-2, 500000000}},
        {"2.25 s before 1970", {-3, 750000000}},
        {"a whole second before 1970", {-1, 0}},
        {"a day before 1970, with nanoseconds", {-86401, 123456789}},
        {"after 1970, with a fraction", {5, 500000000}},
    };
    const std::string source = scratch / "source";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string file = source + "/f" + std::to_string(i);
        writeFile(file, "x");
        const timespec times[2] = {cases[i].time, cases[i].time};
        struct stat status {};
        if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0 ||
            ::stat(file.c_str(), &status) != 0 || status.st_mtim.tv_sec != cases[i].time.tv_sec ||
            status.st_mtim.tv_nsec != cases[i].time.tv_nsec) {
            GTEST_SKIP() << "this file system does not keep " << cases[i].name;
        }
    }
    XRWTreeArchiveWriter::Options options;
    options.root = source;
    const std::string ours = scratch / "ours.tar";
    ASSERT_TRUE(backup(options, ours).ok());
    const std::string gnu = scratch / "gnu.tar";
    ASSERT_EQ(shell("tar --format=posix -cf " + quote(gnu) + " -C " + quote(source) + " ."), 0);
    const std::string byTar = scratch / "by-tar";
    ASSERT_EQ(::mkdir(byTar.c_str(), 0755), 0);
    ASSERT_EQ(shell("tar -xf " + quote(ours) + " -C " + quote(byTar)), 0);
    ASSERT_TRUE(restore(extractorOptions(scratch / "from-ours"), ours).ok());
    ASSERT_TRUE(restore(extractorOptions(scratch / "from-gnu"), gnu).ok());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        for (const char* restored : {"by-tar", "from-ours", "from-gnu"}) {
            struct stat status {};
            const std::string file = scratch / (std::string(restored) + "/f" + std::to_string(i));
            ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
            EXPECT_EQ(status.st_mtim.tv_sec, cases[i].time.tv_sec) << restored;
            EXPECT_EQ(status.st_mtim.tv_nsec, cases[i].time.tv_nsec) << restored;
        }
    }
}

} // namespace
