// SPDX-License-Identifier: Apache-2.0
// The tree engines on their own: a tree with every kind of entry backed up and restored
// identical, interchange with GNU tar and bsdtar, hostile and broken archives refused with
// the target untouched, selective restore, cancellation and the warnings of a tree that
// changes while it is read.
#include "tests/modules/tree/TreeTestSupport.h"

#include "modules/tree/XRWTreeArchiveExtractor.h"
#include "modules/tree/XRWTreeArchiveWriter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace XRW;
using namespace XRWTreeTest;

// Each line, the last one too, ends in a newline, and an empty list gives an empty string. The
// expected names in the tables are spelled that way: {"a", "a/x"} becomes "a\na/x\n".
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Uses lstat, so a dangling symbolic link counts as existing. Any failure of the call, not just a
// missing name, reads as absent.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Googletest makes a new fixture for each test, so no two tests share a tree. The source is a
// subdirectory of the scratch directory, and archives and targets are placed beside it, so a
// backup never meets its own output.
class TreeArchiveTest : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running. The path is checked first because
    // an empty one would turn the source into "/source", outside any scratch area.
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        source = scratch / "source";
        ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    }

    XRWTreeArchiveWriter::Options writerOptions() const {
        XRWTreeArchiveWriter::Options options;
        options.root = source;
        return options;
    }
    // The target is only named, not created: by default a restore makes it and fails with EEXIST
    // when it is already there. Tests that restore in place set intoEmptyDirectory themselves.
    XRWTreeArchiveExtractor::Options extractorOptions(const std::string& target) const {
        XRWTreeArchiveExtractor::Options options;
        options.target = target;
        // Device nodes are refused to users other than root even when asked for, so the permission
        // is requested only where it can be honoured.
        options.allowSpecial = ::geteuid() == 0;
        return options;
    }

    // Its destructor removes the source, archives and targets together, also when an assertion
    // ends the test early.
    ScratchDirectory scratch;
    std::string source;
};

// Every kind of entry and attribute, through our writer and our extractor, plain and with
// zstd, compared by a listing of every attribute and the content.
TEST_F(TreeArchiveTest, FidelityTreeRestoresIdentical) {
    std::string why;
    // A machine that lacks some kind of entry or attribute skips the test, since a comparison of a
    // partial tree would say less than the test's name claims.
    if (!buildFidelityTree(source, why)) {
        GTEST_SKIP() << "cannot build the fidelity tree here: " << why;
    }
    // The flags are attributes, owners and nanoseconds, in that order. Owners are compared only as
    // root, because an ordinary user cannot give restored files to somebody else.
    const ListingOptions listed{true, ::geteuid() == 0, true};
    const std::string expected = listing(source, listed);
    // Guards against an empty proof: if the listing showed no default ACL, equal listings would
    // say nothing about whether ACLs survive.
    ASSERT_NE(expected.find("xattr:system.posix_acl_default"), std::string::npos) << expected;
    for (const auto compression :
         {XRWTreeArchiveWriter::Compression::None, XRWTreeArchiveWriter::Compression::Zstd}) {
        const bool zstd = compression == XRWTreeArchiveWriter::Compression::Zstd;
        SCOPED_TRACE(zstd ? "zstd" : "plain");
        const std::string archive = scratch / (zstd ? "tree.tar.zst" : "tree.tar");
        // Each pass needs a target name of its own, because the second restore would be refused if
        // the first one's directory were in its place.
        const std::string target = scratch / (zstd ? "restored-zstd" : "restored");
        auto options = writerOptions();
        options.compression = compression;
        const auto written = backup(options, archive);
        ASSERT_TRUE(written.ok()) << written.error;
        EXPECT_TRUE(written.warnings.empty()) << joined(written.warnings);
        const auto restored = restore(extractorOptions(target), archive);
        ASSERT_TRUE(restored.ok()) << restored.error;
        EXPECT_TRUE(restored.warnings.empty()) << joined(restored.warnings);
        EXPECT_EQ(listing(target, listed), expected);
        EXPECT_EQ(listing(source, listed), expected) << "the backup changed its source";
        // The count is of bytes as stored in the archive file, so in the zstd pass it must equal
        // the compressed size and not that of the tar stream inside.
        EXPECT_EQ(restored.archiveBytes, static_cast<std::uint64_t>(readFile(archive).size()));
        // Holes are neither read nor stored: the archive is far smaller than the files.
        EXPECT_LT(readFile(archive).size(), 4u << 20);
    }
}

// bsdtar lists our archive as we wrote it, and bsdtar and GNU tar extract it identical.
TEST_F(TreeArchiveTest, StandardToolsReadOurArchive) {
    std::string why;
    if (!buildFidelityTree(source, why)) {
        GTEST_SKIP() << "cannot build the fidelity tree here: " << why;
    }
    const std::string archive = scratch / "tree.tar";
    const auto written = backup(writerOptions(), archive);
    ASSERT_TRUE(written.ok()) << written.error;

    std::string list;
    ASSERT_EQ(shell("bsdtar -tvf " + quote(archive), &list), 0);
    std::size_t lines = 0;
    for (const char c : list) {
        // The comparison adds 1 for each newline and 0 otherwise. With one line printed per entry,
        // the sum must equal the writer's own entry count, in which the root "./" is included.
        lines += c == '\n';
    }
    EXPECT_EQ(lines, written.entries) << list;
    // The hard-link lines pin which name carries the data: dir/hard1 is the file, and the other
    // two are stored as links to it. The newline in "./\n" and "dir/sub/\n" checks that directory
    // names end in a slash.
    for (const char* expected :
         {"dangling -> no/such/target", "absolute -> /nonexistent/elsewhere", "dirlink -> dir",
          "hard2 link to dir/hard1", "dir/sub/hard3 link to dir/hard1", "with space", "./\n",
          "dir/sub/\n"}) {
        EXPECT_NE(list.find(expected), std::string::npos) << expected << "\n" << list;
    }
    std::string sparse;
    ASSERT_EQ(shell("bsdtar -tvf " + quote(archive) + " sparse", &sparse), 0);
    // The sparse file must be listed at its full length, 64 * 1024 * 1024 = 67108864 bytes,
    // although its holes are not stored. The spaces on both sides keep the number from matching
    // part of a longer one.
    EXPECT_NE(sparse.find(" 67108864 "), std::string::npos) << sparse;

    // bsdtar cannot extract names longer than PATH_MAX: the tools get the tree without them.
    ASSERT_EQ(shell("rm -rf " + quote(source + "/deep")), 0);
    // The source has just changed, so both the archive and the expected listing are made again;
    // the earlier archive still holds the deep names.
    ASSERT_TRUE(backup(writerOptions(), archive).ok());
    const ListingOptions listed{true, ::geteuid() == 0, true};
    const std::string expected = listing(source, listed);
    struct Tool {
        const char* name;
        const char* command;
    };
    const Tool tools[] = {
        {"bsdtar", "bsdtar -xpf"},
        {"GNU tar", "tar --xattrs --xattrs-include='*' --acls --same-permissions -xf"},
    };
    for (const auto& tool : tools) {
        SCOPED_TRACE(tool.name);
        // Only the first letter of the tool's name is used, giving "by-b" and "by-G". A further
        // tool starting with one of these letters would collide, and the mkdir below would fail.
        const std::string target = scratch / (std::string("by-") + tool.name[0]);
        // Unlike our extractor, both tools need the directory given to -C to exist already.
        ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
        ASSERT_EQ(shell(std::string(tool.command) + " " + quote(archive) + " -C " + quote(target)),
                  0);
        // Neither tool sets the time of the directory it extracts into ("./").
        const auto belowRoot = [](const std::string& text) { return text.substr(text.find('\n')); };
        EXPECT_EQ(belowRoot(listing(target, listed)), belowRoot(expected));
    }
}

// Archives made by GNU tar (pax and GNU formats, plain and zstd) and by bsdtar restore
// identical, as far as each format carries.
TEST_F(TreeArchiveTest, RestoresArchivesOfGnuTarAndBsdtar) {
    std::string why;
    if (!buildFidelityTree(source, why)) {
        GTEST_SKIP() << "cannot build the fidelity tree here: " << why;
    }
    const bool root = ::geteuid() == 0;
    // The listing options name what the format is expected to carry. They are applied to the
    // source and the restored tree alike, so a property switched off is left out of both sides
    // instead of showing up as a difference.
    struct Case {
        const char* name;
        const char* create;
        ListingOptions listed;
    };
    // The GNU format is compared without extended attributes and with whole seconds, and bsdtar's
    // default format with whole seconds. The pax cases are compared in full, apart from owners
    // when not run as root.
    const Case cases[] = {
        {"GNU tar pax",
         "tar --format=posix --xattrs --xattrs-include='*' --acls --sparse -cf",
         {true, root, true}},
        {"GNU tar pax zstd",
         "tar --format=posix --xattrs --xattrs-include='*' --acls --sparse --zstd -cf",
         {true, root, true}},
        {"GNU tar gnu", "tar --format=gnu --sparse -cf", {false, root, false}},
        {"bsdtar", "bsdtar -cf", {true, root, false}},
        {"bsdtar pax zstd", "bsdtar --format pax --zstd -cf", {true, root, true}},
    };
    int index = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string archive = scratch / ("made-" + std::to_string(index) + ".tar");
        // The index is raised only here, after the archive's name was made from it, so archive and
        // target of one case share a number.
        const std::string target = scratch / ("restored-" + std::to_string(index++));
        // The final "." makes the tool archive the directory's contents from inside it, so names
        // start with "./" and the root has an entry of its own.
        ASSERT_EQ(
            shell(std::string(item.create) + " " + quote(archive) + " -C " + quote(source) + " ."),
            0);
        const auto restored = restore(extractorOptions(target), archive);
        ASSERT_TRUE(restored.ok()) << restored.error;
        EXPECT_EQ(listing(target, item.listed), listing(source, item.listed));
    }
}

// What the outside of the target holds, and that a failed restore left no staging
// directory and no target behind.
struct Untouched {
    // A full listing, including modification times and content digests. Even a file created in the
    // directory and removed again would show, through the time of the directory itself.
    std::string outside;
    // Holds every name below the scratch directory, so a leftover is noticed whatever it is
    // called.
    std::string scratchNames;
};

// Adds a sibling of the target that hostile entries try to reach: seen from scratch/target, the
// file is "../outside/secret".
class HostileArchiveTest : public TreeArchiveTest {
protected:
    void SetUp() override {
        // Must come first: it checks the scratch path and makes the source that the tests of this
        // class also use.
        TreeArchiveTest::SetUp();
        outside = scratch / "outside";
        ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
        writeFile(outside + "/secret", "keep me\n");
    }
    Untouched snapshot() const { return {listing(outside), joined(names(scratch.path()))}; }

    std::string outside;
};

TEST_F(HostileArchiveTest, EachIsRefusedWithItsMessageAndTheTargetUntouched) {
    // A good archive, to be cut and spoilt.
    writeFile(source + "/a", std::string(100000, 'a'));
    writeFile(source + "/b", std::string(3000, 'b'));
    const std::string good = scratch / "good.tar";
    ASSERT_TRUE(backup(writerOptions(), good).ok());
    const std::string goodBytes = readFile(good);
    // One case below cuts exactly the last 1024 bytes, so these must be the two zero blocks of 512
    // bytes that end a tar archive.
    ASSERT_EQ(goodBytes.substr(goodBytes.size() - 1024), std::string(1024, '\0'));

    // Entries that restore fine come first, so a refusal has something to clean up.
    const std::vector<Entry> fine = {{Entry::Directory, "ok", ""},
                                     {Entry::File, "ok/file", std::string(70000, 'x')}};
    // Appends the hostile entries to a copy of the good ones and returns a complete archive, end
    // blocks included, so the refusal can only come from the entries added.
    const auto with = [&fine](std::vector<Entry> more) {
        std::vector<Entry> all = fine;
        all.insert(all.end(), more.begin(), more.end());
        return archiveOf(all);
    };
    std::string nulName = ustarHeader("PaxHeader", 0, 'x');
    {
        // The length is given because the name holds a NUL: "path=", "ok/a", the NUL and "b" make
        // 5 + 4 + 1 + 1 = 11 bytes. Built from the bare literal, the string would stop at the NUL
        // after 9.
        const std::string record("path=ok/a\0b", 11);
        // A pax record starts with its own total length in decimal. The 4 covers two digits, a
        // space and the newline: 11 + 4 = 15, so the line reads "15 path=...". This holds only
        // while the total has two digits.
        const std::string line = std::to_string(record.size() + 4) + " " + record + "\n";
        // Lays out the archive by hand: an extended header of type 'x', its 15-byte record padded
        // with 497 zeros to a 512-byte block, the header of "plain", its 3 bytes padded with 509
        // zeros, then two zero blocks. The record's path replaces the name "plain".
        nulName = ustarHeader("PaxHeader", line.size(), 'x') + line +
                  std::string(512 - line.size(), '\0') + ustarHeader("plain", 3) + "abc" +
                  std::string(509, '\0') + std::string(1024, '\0');
    }
    std::string garbage;
    // A linear congruential generator with a fixed start gives the same bytes in every run, so a
    // failure can be repeated. The unsigned arithmetic wraps by definition, and each byte is taken
    // from above the low 16 bits.
    for (unsigned i = 0, x = 12345; i < 20000; ++i) {
        x = x * 1103515245u + 12345u;
        garbage += static_cast<char>(x >> 16);
    }
    const std::string zstd = scratch / "good.tar.zst";
    auto zstdOptions = writerOptions();
    zstdOptions.compression = XRWTreeArchiveWriter::Compression::Zstd;
    ASSERT_TRUE(backup(zstdOptions, zstd).ok());
    std::string corruptZstd = readFile(zstd);
    // Spoils 16 bytes a third of the way in and leaves the start intact, so the file still begins
    // as a zstd file. XOR with a nonzero value changes every byte it touches.
    for (std::size_t i = corruptZstd.size() / 3; i < corruptZstd.size() / 3 + 16; ++i) {
        corruptZstd[i] = static_cast<char>(corruptZstd[i] ^ 0x5a);
    }

    struct Case {
        const char* name;
        std::string bytes;
        // Searched for within the error, not compared with the whole of it, so a case may give
        // only the part that matters.
        const char* message;
    };
    // Cases built with `with` fail after good entries have been read, so they also test the
    // clean-up. In "ok/../../outside/pwned" the first ".." leaves "ok" and the second leaves the
    // target, which leads to scratch/outside/pwned. The multi-volume case and the nameless header
    // use raw header blocks, and the latter is spliced in after the good entries by dropping the
    // 1024 bytes of end blocks first.
    const Case cases[] = {
        {"absolute name", with({{Entry::File, outside + "/pwned", "x"}}),
         "an absolute name would be restored outside the target"},
        {"dot-dot escape", with({{Entry::File, "ok/../../outside/pwned", "x"}}),
         "a '..' component would be restored outside the target"},
        {"symlink then write through",
         with({{Entry::Symlink, "evil", outside}, {Entry::File, "evil/pwned", "x"}}),
         "'evil' is a symbolic link made by an earlier entry; restoring through it is refused"},
        {"relative symlink then write through",
         with({{Entry::Symlink, "ok/up", "../../outside"}, {Entry::Directory, "ok/up/sub", ""}}),
         "'ok/up' is a symbolic link made by an earlier entry"},
        {"hard link with dot-dot", with({{Entry::HardLink, "hl", "../outside/secret"}}),
         "hard link to '../outside/secret': a '..' component"},
        {"hard link to an absolute name", with({{Entry::HardLink, "hl", outside + "/secret"}}),
         "an absolute name"},
        {"hard link through a symlink",
         with({{Entry::Symlink, "to", outside}, {Entry::HardLink, "hl", "to/secret"}}),
         "hard link to 'to/secret', which was not restored before it"},
        {"device node without asking", with({{Entry::CharDevice, "ok/null", ""}}),
         ::geteuid() == 0 ? "restoring device nodes was not asked for"
                          : "only root may restore device nodes"},
        {"truncated in an entry", goodBytes.substr(0, goodBytes.size() / 2), "cannot read"},
        {"truncated at an entry boundary", goodBytes.substr(0, goodBytes.size() - 1024),
         "ends without its end-of-archive blocks"},
        {"garbage", garbage, "cannot read the archive"},
        {"corrupt zstd", corruptZstd, "cannot read"},
        {"empty", "", "the archive is empty"},
        {"entry name with a NUL", nulName, "entry 'ok/a\\000b': the name holds a NUL byte"},
        {"a continuation volume of a multi-volume archive",
         ustarHeader("big", 512, 'M') + std::string(512, 'b') + std::string(1024, '\0'),
         "the archive is a continuation volume of a multi-volume archive (it begins inside "
         "'big')"},
        {"a header without a name",
         with({}).substr(0, with({}).size() - 1024) + ustarHeader("", 3) + "abc" +
             std::string(509, '\0') + std::string(1024, '\0'),
         "the archive is damaged: the entry header at byte"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Taken anew for each case, before the run. All cases use the same target name, which
        // works because each must leave that name free for the next.
        const Untouched before = snapshot();
        const std::string target = scratch / "target";
        auto options = extractorOptions(target);
        // Switched off for root too, so that the device case is refused for not having been asked
        // for.
        options.allowSpecial = false;
        const auto outcome = restoreBytes(options, item.bytes);
        EXPECT_FALSE(outcome.ok());
        EXPECT_NE(outcome.error.find(item.message), std::string::npos) << outcome.error;
        EXPECT_FALSE(exists(target));
        EXPECT_EQ(snapshot().outside, before.outside);
        // The target's own name is checked above; this comparison finds a staging directory under
        // any other name.
        EXPECT_EQ(snapshot().scratchNames, before.scratchNames);
    }
}

// A later entry of the same name replaces an earlier link instead of writing through it.
TEST_F(HostileArchiveTest, LaterFileReplacesAnEarlierSymlinkInsteadOfFollowingIt) {
    const Untouched before = snapshot();
    const std::string target = scratch / "target";
    // The link points at the file in the outside directory, so writing through it would replace
    // "keep me" there.
    const auto outcome = restoreBytes(extractorOptions(target),
                                      archiveOf({{Entry::Symlink, "evil", outside + "/secret"},
                                                 {Entry::File, "evil", "replaced\n"}}));
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(readFile(target + "/evil"), "replaced\n");
    struct stat status {};
    // Reading the file back is not enough, since a read follows links and would succeed after a
    // write through the link as well. lstat looks at the entry itself.
    ASSERT_EQ(::lstat((target + "/evil").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(snapshot().outside, before.outside);
}

// As a user who is not root, a device node is refused even when asked for.
TEST_F(HostileArchiveTest, DeviceNodeIsRefusedForAUserWhoIsNotRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch to the user nobody for the run";
    }
    const std::string bytes =
        archiveOf({{Entry::Directory, "d", ""}, {Entry::CharDevice, "d/null", ""}});
    const std::string area = scratch / "area";
    ASSERT_EQ(::mkdir(area.c_str(), 0777), 0);
    // mkdtemp makes the directory with mode 0700, which would stop the other user from reaching
    // the area inside it. 0711 adds passage without letting that user list the directory.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0);
    // The child must be able to create its target here; otherwise the run would fail for lack of
    // permission before the device node mattered.
    ASSERT_EQ(::chown(area.c_str(), 65534, 65534), 0);
    int channel[2];
    // An assertion failing in the child would not reach the parent's test result, so the child
    // sends its outcome as text and the parent does the checking.
    ASSERT_EQ(::pipe(channel), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path. Returning from the test would run its copy of
    // the fixture's destructor, deleting the scratch directory under the parent, and would carry
    // on with the remaining tests in a second process.
    if (child == 0) {
        ::close(channel[0]);
        // The order matters: the user is changed last, because after setuid the process may no
        // longer change its groups. Exit status 3 tells a failed switch from a finished run.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        // Filled in by hand because extractorOptions would find a user other than root and leave
        // allowSpecial off, while this test is about asking and still being refused.
        XRWTreeArchiveExtractor::Options options;
        options.target = area + "/target";
        options.allowSpecial = true;
        const auto outcome = restoreBytes(options, bytes);
        const std::string report = outcome.ok() ? "restored" : outcome.error;
        (void)!::write(channel[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string report;
    char buffer[1024];
    ssize_t got = 0;
    // The read returns 0 only once every write end is closed, which is why the parent closed its
    // own copy first; otherwise this loop would never finish.
    while ((got = ::read(channel[0], buffer, sizeof buffer)) > 0) {
        report.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(report, "entry 'd/null': a device node; only root may restore device nodes");
    // "d" precedes the device in the archive, so an empty area shows that nothing restored before
    // the refusal was left.
    EXPECT_TRUE(names(area).empty()) << joined(names(area));
}

TEST_F(TreeArchiveTest, SelectiveRestoreTakesWhatTheSelectorsName) {
    // Parents come before their children, as mkdir does not create missing ones.
    for (const char* directory : {"a", "b", "d", "d/e"}) {
        ASSERT_EQ(::mkdir((source + "/" + directory).c_str(), 0755), 0);
    }
    for (const char* file : {"a/x", "a/y", "b/z", "c.txt", "d/e/f", "d/g.txt"}) {
        // Each file holds its own name, so a content check also tells whether the data belongs to
        // the right file.
        writeFile(source + "/" + file, file);
    }
    ASSERT_EQ(::link((source + "/a/x").c_str(), (source + "/b/x-link").c_str()), 0);
    const std::string archive = scratch / "tree.tar";
    ASSERT_TRUE(backup(writerOptions(), archive).ok());

    struct Case {
        std::vector<std::string> selectors;
        std::string names;   // restored, one a line
        std::string error;   // or the failure
        std::string warning; // and one warning
    };
    // Parent directories come along although not selected: "*.txt" also brings "d", for d/g.txt.
    // "./b/" means the same as "b", and "d/?" takes d/e with its contents but not d/g.txt, as the
    // mark stands for one character. In the last case "a" does match, yet the run fails and names
    // both selectors that do not.
    const Case cases[] = {
        {{"a"}, "a\na/x\na/y\n", "", ""},
        // b/x-link's data is held under a/x, which is not selected: restored all the same.
        {{"./b/"}, "b\nb/x-link\nb/z\n", "", ""},
        {{"a/x", "b/x-link"}, "a\na/x\nb\nb/x-link\n", "", ""},
        {{"*.txt"}, "c.txt\nd\nd/g.txt\n", "", ""},
        {{"d/e"}, "d\nd/e\nd/e/f\n", "", ""},
        {{"d/?"}, "d\nd/e\nd/e/f\n", "", ""},
        {{"a", "nope", "b/[q]"}, "", "nothing in the archive matches 'nope', 'b/[q]'", ""},
    };
    int index = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(joined(item.selectors));
        const std::string target = scratch / ("selected-" + std::to_string(index++));
        auto options = extractorOptions(target);
        options.selectors = item.selectors;
        const auto outcome = restore(options, archive);
        if (!item.error.empty()) {
            EXPECT_EQ(outcome.error, item.error);
            EXPECT_FALSE(exists(target));
            continue;
        }
        ASSERT_TRUE(outcome.ok()) << outcome.error;
        EXPECT_EQ(joined(names(target)), item.names);
        if (item.warning.empty()) {
            EXPECT_TRUE(outcome.warnings.empty()) << joined(outcome.warnings);
        } else {
            ASSERT_EQ(outcome.warnings.size(), 1u) << joined(outcome.warnings);
            EXPECT_NE(outcome.warnings[0].find(item.warning), std::string::npos)
                << outcome.warnings[0];
        }
    }
    // Content and the hard link between two selected names survive.
    struct stat one {};
    struct stat two {};
    // selected-2 is the target of the third case, the one that selects both names of the linked
    // file. Reordering the table would point these checks at another tree.
    ASSERT_EQ(::stat((scratch / "selected-2/a/x").c_str(), &one), 0);
    ASSERT_EQ(::stat((scratch / "selected-2/b/x-link").c_str(), &two), 0);
    // Equal inode numbers show one file with two names; two copies of the data would have
    // different ones.
    EXPECT_EQ(one.st_ino, two.st_ino);
    EXPECT_EQ(readFile(scratch / "selected-2/a/x"), "a/x");
}

TEST_F(TreeArchiveTest, CancellationMidArchiveLeavesNothing) {
    for (int i = 0; i < 8; ++i) {
        writeFile(source + "/file" + std::to_string(i), std::string(3 << 20, 'c'));
    }
    const std::string archive = scratch / "tree.tar";
    ASSERT_TRUE(backup(writerOptions(), archive).ok());

    // Restore: stopped inside the fourth file.
    const std::string target = scratch / "target";
    // Taken after the archive was written, so the archive's name is on both sides of the later
    // comparison.
    const std::string scratchBefore = joined(names(scratch.path()));
    int asked = 0;
    const auto restored = restore(extractorOptions(target), archive, [&asked](auto& extractor) {
        // The first 40 calls answer no and the 41st yes. As the count only grows, the answer stays
        // yes for any later call.
        extractor.setCancelled([&asked] { return ++asked > 40; });
    });
    EXPECT_TRUE(restored.cancelled()) << restored.error;
    EXPECT_EQ(restored.error, "cancelled");
    // Shows that data had been restored before the stop, so the clean-up had something to remove.
    EXPECT_GT(restored.dataBytes, 0u);
    EXPECT_FALSE(exists(target));
    EXPECT_EQ(joined(names(scratch.path())), scratchBefore);

    // In place: the directory is left as empty as it was.
    const std::string empty = scratch / "empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    // The counter is shared with the first run and already past 40; without the reset this run
    // would be cancelled at its first question.
    asked = 0;
    auto inPlace = extractorOptions(empty);
    inPlace.intoEmptyDirectory = true;
    const auto stopped = restore(inPlace, archive, [&asked](auto& extractor) {
        extractor.setCancelled([&asked] { return ++asked > 40; });
    });
    EXPECT_TRUE(stopped.cancelled());
    EXPECT_TRUE(names(empty).empty());

    // Backup: stopped inside a file; no end of archive is written.
    const std::string partial = scratch / "partial.tar";
    std::uint64_t reports = 0;
    const auto written = backup(writerOptions(), partial, [&reports](auto& writer) {
        writer.setProgress([&reports](std::uint64_t, std::uint64_t) { ++reports; });
        // Cancellation is tied to progress here: the 11th report makes the answer yes. Both
        // callbacks use the same counter by reference, so it must outlive the run.
        writer.setCancelled([&reports] { return reports > 10; });
    });
    EXPECT_TRUE(written.cancelled());
    EXPECT_LT(readFile(partial).size(), readFile(archive).size());
    // The shortened archive must not pass for a complete one when it is restored.
    EXPECT_FALSE(restore(extractorOptions(scratch / "from-partial"), partial).ok());
}

TEST_F(TreeArchiveTest, ProgressCountsToTheTotalOfTheFirstScan) {
    writeFile(source + "/one", std::string(5 << 20, '1'));
    writeFile(source + "/two", std::string(1000, '2'));
    // A second name for the same data must not be counted again: the total is 5242880 + 1000 =
    // 5243880 bytes, where counting the link as a file would give 10486760.
    ASSERT_EQ(::link((source + "/one").c_str(), (source + "/one-again").c_str()), 0);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const std::string archive = scratch / "tree.tar";
    const auto written = backup(writerOptions(), archive, [&reports](auto& writer) {
        writer.setProgress([&reports](std::uint64_t done, std::uint64_t total) {
            reports.emplace_back(done, total);
        });
    });
    ASSERT_TRUE(written.ok()) << written.error;
    ASSERT_GE(reports.size(), 3u);
    const std::uint64_t total = (5 << 20) + 1000;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // The total is the same from the first report on, so it has to be known before any data is
        // read.
        EXPECT_EQ(reports[i].second, total);
        if (i > 0) {
            // Equal neighbours are allowed: a report may repeat the count, but never go back.
            EXPECT_GE(reports[i].first, reports[i - 1].first);
        }
    }
    EXPECT_EQ(reports.back().first, total);
    EXPECT_EQ(written.dataBytes, total);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> restoreReports;
    auto options = extractorOptions(scratch / "target");
    // Gives the extractor the total for its reports. A restore counts bytes of the archive, not of
    // the files, so the last report must be this size twice.
    options.expectedSize = readFile(archive).size();
    const auto restored = restore(options, archive, [&restoreReports](auto& extractor) {
        extractor.setProgress([&restoreReports](std::uint64_t done, std::uint64_t total) {
            restoreReports.emplace_back(done, total);
        });
    });
    ASSERT_TRUE(restored.ok()) << restored.error;
    ASSERT_FALSE(restoreReports.empty());
    EXPECT_EQ(restoreReports.back(), std::make_pair(options.expectedSize, options.expectedSize));
}

// Files changing under the walk: each is a warning and the archive stays whole.
TEST_F(TreeArchiveTest, ChangesDuringTheBackupAreWarnings) {
    // The test relies on the files being read in name order: "grows", then "shrinks", then
    // "vanishes". The sizes leave room for several reports within one file, so the callback can
    // change things in the middle of a read.
    writeFile(source + "/grows", std::string(4 << 20, 'g'));
    writeFile(source + "/shrinks", std::string(4 << 20, 's'));
    writeFile(source + "/vanishes", "v");
    const std::string archive = scratch / "tree.tar";
    bool grown = false;
    bool shrunk = false;
    const std::string grows = source + "/grows";
    const std::string shrinks = source + "/shrinks";
    const std::string vanishes = source + "/vanishes";
    const auto written = backup(writerOptions(), archive, [&](auto& writer) {
        writer.setProgress([&](std::uint64_t done, std::uint64_t) {
            // While the first file ("grows") is read: it grows, and the later ones change.
            if (done > 0 && !grown) {
                grown = true;
                XRWTreeTest::writeFile(vanishes + ".tmp", "");
                ::unlink(vanishes.c_str());
                const int file = ::open(grows.c_str(), O_WRONLY | O_APPEND);
                (void)!::write(file, "more", 4);
                ::close(file);
            }
            // "grows" accounts for the first 4 MiB, so a count above 5 MiB lies more than 1 MiB
            // into "shrinks". Cutting that file to 1000 bytes then leaves the writer without the
            // rest of the data it expected.
            if (done > (5 << 20) && !shrunk) {
                shrunk = true;
                (void)!::truncate(shrinks.c_str(), 1000);
            }
        });
    });
    // All three changes are reported as warnings; none of them makes the run fail.
    ASSERT_TRUE(written.ok()) << written.error;
    const std::string warnings = joined(written.warnings);
    EXPECT_NE(warnings.find("'grows': changed while it was read"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("'shrinks': shrank while it was read; padded with zeros"),
              std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("'vanishes': vanished before it was read"), std::string::npos)
        << warnings;
    const std::string target = scratch / "target";
    const auto restored = restore(extractorOptions(target), archive);
    ASSERT_TRUE(restored.ok()) << restored.error;
    const std::string content = readFile(target + "/shrinks");
    // A tar header states the size ahead of the data, so the entry must keep its 4 MiB or the next
    // header would be looked for in the wrong place. Only the two ends are compared, because where
    // the zeros begin depends on how much was read before the cut.
    ASSERT_EQ(content.size(), 4u << 20);
    EXPECT_EQ(content.substr(0, 1000), std::string(1000, 's'));
    EXPECT_EQ(content.substr(content.size() - 10), std::string(10, '\0'));
}

TEST_F(TreeArchiveTest, ExcludePatternsLeaveEntriesOut) {
    for (const char* directory : {"keep", "cache", "keep/cache", "keep/deep"}) {
        ASSERT_EQ(::mkdir((source + "/" + directory).c_str(), 0755), 0);
    }
    for (const char* file : {"keep/a.o", "keep/a.c", "cache/x", "keep/cache/y", "keep/deep/b.o"}) {
        writeFile(source + "/" + file, file);
    }
    struct Case {
        std::vector<std::string> excludes;
        std::string names;
    };
    const Case cases[] = {
        {{"*.o"}, "cache\ncache/x\nkeep\nkeep/a.c\nkeep/cache\nkeep/cache/y\nkeep/deep\n"},
        {{"cache"}, "keep\nkeep/a.c\nkeep/a.o\nkeep/deep\nkeep/deep/b.o\n"},
        {{"./cache/"},
         "keep\nkeep/a.c\nkeep/a.o\nkeep/cache\nkeep/cache/y\nkeep/deep\nkeep/deep/b.o\n"},
        {{"keep/*.o"},
         "cache\ncache/x\nkeep\nkeep/a.c\nkeep/cache\nkeep/cache/y\nkeep/deep\nkeep/deep/b.o\n"},
    };
    int index = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(joined(item.excludes));
        const std::string archive = scratch / ("x" + std::to_string(index) + ".tar");
        const std::string target = scratch / ("t" + std::to_string(index++));
        auto options = writerOptions();
        options.excludes = item.excludes;
        ASSERT_TRUE(backup(options, archive).ok());
        // The restore is given no selectors, so the names in the target are exactly what the
        // backup put into the archive.
        ASSERT_TRUE(restore(extractorOptions(target), archive).ok());
        EXPECT_EQ(joined(names(target)), item.names);
    }
}

// A file system mounted inside the tree (a tmpfs in a mount namespace of a child process):
// its mount point is archived and its contents are not, unless asked.
TEST_F(TreeArchiveTest, OneFileSystemStopsAtAMountPoint) {
    writeFile(source + "/here", "here");
    ASSERT_EQ(::mkdir((source + "/mnt").c_str(), 0755), 0);
    // These paths are settled before the fork, so both processes know them. They lie outside the
    // mount point, which lets the parent read what the child wrote.
    const std::string stay = scratch / "stay.tar";
    const std::string cross = scratch / "cross.tar";
    const std::string report = scratch / "warnings";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The new namespace comes first, and making all mounts private keeps the tmpfs from
        // spreading to the parent's namespace. The mount disappears with the child, so the parent
        // sees an empty "mnt" and can remove the scratch directory. Any failure ends in status 77,
        // which the parent turns into a skip.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", (source + "/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
            ::_exit(77);
        }
        // Written after the mount, so the file exists only in the tmpfs and can reach the parent
        // only through an archive.
        XRWTreeTest::writeFile(source + "/mnt/inside", "inside");
        auto options = writerOptions();
        const auto stayed = backup(options, stay);
        // The first run used the default setting; now the same tree is archived across the mount
        // point, and this run must give no warning.
        options.oneFileSystem = false;
        const auto crossed = backup(options, cross);
        std::string warnings;
        for (const auto& warning : stayed.warnings) {
            warnings += warning + "\n";
        }
        XRWTreeTest::writeFile(report, warnings);
        ::_exit(stayed.ok() && crossed.ok() && crossed.warnings.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Checked before the general assertion, so that a machine without the needed privileges is not
    // counted as a failure.
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(report), "'mnt': on another file system; its contents are not archived\n");
    ASSERT_TRUE(restore(extractorOptions(scratch / "t-stay"), stay).ok());
    // The mount point itself is restored as an empty directory, so the tree keeps a place to mount
    // on.
    EXPECT_EQ(joined(names(scratch / "t-stay")), "here\nmnt\n");
    ASSERT_TRUE(restore(extractorOptions(scratch / "t-cross"), cross).ok());
    EXPECT_EQ(joined(names(scratch / "t-cross")), "here\nmnt\nmnt/inside\n");
}

TEST_F(TreeArchiveTest, TargetRulesAndFailingEnds) {
    writeFile(source + "/f", "f");
    const std::string archive = scratch / "tree.tar";
    ASSERT_TRUE(backup(writerOptions(), archive).ok());

    // An existing target is never replaced.
    const std::string existing = scratch / "existing";
    ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
    writeFile(existing + "/mine", "mine");
    auto outcome = restore(extractorOptions(existing), archive);
    EXPECT_EQ(outcome.code, EEXIST);
    EXPECT_NE(outcome.error.find("exists"), std::string::npos) << outcome.error;
    // The refusal must come before anything is written: the directory still holds just its own
    // file.
    EXPECT_EQ(joined(names(existing)), "mine\n");

    // In place: only into an empty directory.
    auto inPlace = extractorOptions(existing);
    inPlace.intoEmptyDirectory = true;
    outcome = restore(inPlace, archive);
    EXPECT_EQ(outcome.code, ENOTEMPTY);
    EXPECT_EQ(joined(names(existing)), "mine\n");
    const std::string empty = scratch / "empty";
    ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
    inPlace.target = empty;
    outcome = restore(inPlace, archive);
    ASSERT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(readFile(empty + "/f"), "f");

    // The output's reason becomes the run's; an exception from it reaches the caller.
    XRWTreeArchiveWriter refusing(writerOptions(),
                                  [](const void*, std::size_t, std::string& reason) {
                                      reason = "the disk is full";
                                      return false;
                                  });
    // The output callback returns false and puts its reason into the string passed by reference;
    // that text becomes the error without anything added.
    const auto refused = refusing.write();
    EXPECT_EQ(refused.error, "the disk is full");
    XRWTreeArchiveWriter throwing(writerOptions(),
                                  [](const void*, std::size_t, std::string&) -> bool {
                                      throw std::runtime_error("output thrown");
                                  });
    // The exception passes through write() unchanged instead of being turned into an outcome, so
    // callers whose output may throw have to catch it themselves.
    EXPECT_THROW(throwing.write(), std::runtime_error);

    // The input's reason becomes the run's, and nothing is left.
    const std::string bytes = readFile(archive);
    const std::string target = scratch / "target";
    std::size_t calls = 0;
    XRWTreeArchiveExtractor::Options options = extractorOptions(target);
    options.blockSize = 4096;
    XRWTreeArchiveExtractor failing(
        options, [&](void* buffer, std::size_t capacity, std::size_t& got, std::string& reason) {
            // The first two calls deliver the bytes at offsets 0 and 1024, and the third fails, so
            // the input breaks off after 2048 bytes. Success is true with the count in `got`;
            // failure is false with a reason. The minimum keeps the copy within the buffer
            // offered.
            if (++calls > 2) {
                reason = "the peer went away";
                return false;
            }
            got = std::min<std::size_t>(capacity, 1024);
            std::memcpy(buffer, bytes.data() + (calls - 1) * 1024, got);
            return true;
        });
    outcome = failing.extract();
    EXPECT_EQ(outcome.error, "the peer went away");
    EXPECT_FALSE(exists(target));

    // A missing source.
    auto missing = writerOptions();
    // Only the path is made up; nothing creates the directory, so the backup must fail with ENOENT
    // and name it in the error.
    missing.root = scratch / "no-such-directory";
    outcome = backup(missing, scratch / "missing.tar");
    EXPECT_EQ(outcome.code, ENOENT);
    EXPECT_NE(outcome.error.find("no-such-directory"), std::string::npos) << outcome.error;
}

} // namespace
