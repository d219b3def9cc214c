// SPDX-License-Identifier: Apache-2.0
// The staging directory: put in place on success, removed on failure, never following a
// link planted inside, and the rules for an existing target.
#include "tests/fs/FsTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/OpenFdCount.h"
#include "xrw/fs/XRWCleanupRegistry.h"
#include "xrw/fs/XRWStagingDirectory.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using XRW::XRWStagingDirectory;
using namespace XRWTest;

namespace {

// Creates everything relative to the staging descriptor, so the helper never needs the staging
// path. The result is one file holding "hello" plus one subdirectory, which gives later checks
// both kinds of entry to look for. A failed ASSERT returns from this helper only, and the calling
// test goes on.
void fill(const XRWStagingDirectory& staging) {
    int fd = ::openat(staging.descriptor(), "file", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, ::write(fd, "hello", 5));
    ::close(fd);
    ASSERT_EQ(0, ::mkdirat(staging.descriptor(), "sub", 0755));
}

} // namespace

TEST(StagingDirectory, CommitPutsTheDirectoryInPlaceWithItsMode) {
    ScratchDirectory scratch;
    // The umask is process-wide, so it is pinned here and put back once the staging object is
    // gone. With 022 the requested 0750 has no bits to lose, since 0750 & ~022 is still 0750.
    mode_t old = ::umask(022);
    // Counted before the staging object exists, so the equal count at the end shows that its
    // descriptor was closed.
    const int fds = openFdCount();
    {
        XRWStagingDirectory staging;
        XRWStagingDirectory::Options options;
        options.m_mode = 0750;
        ASSERT_EQ(0, staging.open(scratch.file("target"), options)) << XRW::getErrorMessage();
        EXPECT_EQ(0u, staging.stagingName().find(".target.xrw-"));
        // The staging name is relative to the target's parent. The directory is 0700 even though
        // 0750 was requested; the requested mode is checked only after commit().
        EXPECT_EQ(0700, permissions(scratch.file(staging.stagingName()))) << "private while filled";
        EXPECT_EQ(1, XRW::XRWCleanupRegistry::size());
        fill(staging);
        ASSERT_EQ(0, staging.commit()) << XRW::getErrorMessage();
        EXPECT_FALSE(staging.isOpen());
    }
    ::umask(old);
    EXPECT_EQ(0, XRW::XRWCleanupRegistry::size());
    EXPECT_EQ(fds, openFdCount());
    EXPECT_EQ((std::set<std::string>{"target"}), scratch.entries());
    EXPECT_EQ(0750, permissions(scratch.file("target")));
    EXPECT_EQ("hello", readFile(scratch.file("target/file")));
    EXPECT_TRUE(S_ISDIR(statOf(scratch.file("target/sub")).st_mode));
}

TEST(StagingDirectory, AFailureRemovesEverythingButNeverWhatAPlantedLinkNames) {
    ScratchDirectory scratch;
    ScratchDirectory outside;
    writeFile(outside.file("precious"), "keep me");
    // The second pass reuses the same scratch directory and target name, so it also depends on the
    // first pass having left nothing behind.
    for (bool explicitDiscard : {true, false}) {
        SCOPED_TRACE(explicitDiscard ? "discard()" : "destructor");
        {
            XRWStagingDirectory staging;
            ASSERT_EQ(0, staging.open(scratch.file("target"))) << XRW::getErrorMessage();
            fill(staging);
            ASSERT_EQ(0, ::symlinkat(outside.path().c_str(), staging.descriptor(), "evil"));
            // One link names a directory and sits at the top, the other names a file and sits
            // inside "sub". Removal therefore has to descend into "sub" and still unlink both
            // links instead of following them.
            ASSERT_EQ(0, ::symlinkat((outside.path() + "/precious").c_str(), staging.descriptor(),
                                     "sub/evil-file"));
            if (explicitDiscard) {
                staging.discard();
                EXPECT_FALSE(staging.isOpen());
            }
        }
        EXPECT_TRUE(scratch.entries().empty());
        EXPECT_EQ((std::set<std::string>{"precious"}), outside.entries());
        EXPECT_EQ("keep me", readFile(outside.file("precious")));
    }
}

TEST(StagingDirectory, AnExistingTargetIsReplacedOnlyWhenAllowedAndEmpty) {
    struct Case {
        const char* name;
        bool replaceEmpty;
        bool existsAtOpen;   // the target exists before open()
        bool existsAtCommit; // someone makes it between open() and commit()
        bool targetHasFile;
        // Results are errno values returned directly. In the row where open() gives EEXIST the
        // commit result is a filler, because the loop moves on before commit(). The last row shows
        // that a non-empty target passes open() and is refused only at commit().
        int openResult;
        int commitResult;
    };
    const Case cases[] = {
        {"new target", false, false, false, false, 0, 0},
        {"existing, not allowed", false, true, true, false, EEXIST, 0},
        {"appears before commit", false, false, true, false, 0, EEXIST},
        {"existing empty, allowed", true, true, true, false, 0, 0},
        {"existing non-empty, allowed", true, true, true, true, 0, ENOTEMPTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory scratch;
        const std::string target = scratch.file("target");
        // Called before open() or between open() and commit(), depending on the row, so both
        // moments create the target in the same way.
        auto makeTarget = [&]() {
            ASSERT_EQ(0, ::mkdir(target.c_str(), 0755));
            if (c.targetHasFile) {
                writeFile(target + "/old", "old");
            }
        };
        if (c.existsAtOpen) {
            makeTarget();
        }
        XRWStagingDirectory::Options options;
        options.m_replaceEmpty = c.replaceEmpty;
        XRWStagingDirectory staging;
        ASSERT_EQ(c.openResult, staging.open(target, options)) << XRW::getErrorMessage();
        if (c.openResult != 0) {
            EXPECT_EQ((std::set<std::string>{"target"}), scratch.entries());
            continue;
        }
        fill(staging);
        // existsAtCommit is also true for targets made before open(). Without the second condition
        // those rows would call mkdir twice and fail with EEXIST.
        if (c.existsAtCommit && !c.existsAtOpen) {
            makeTarget();
        }
        EXPECT_EQ(c.commitResult, staging.commit()) << XRW::getErrorMessage();
        // The staging object is still alive here, so the cleanup is the work of commit() itself,
        // on failure as well as on success, and not of the destructor.
        EXPECT_EQ((std::set<std::string>{"target"}), scratch.entries()) << "no staging left";
        if (c.commitResult == 0) {
            EXPECT_EQ("hello", readFile(target + "/file"));
        } else {
            EXPECT_FALSE(exists(target + "/file"));
            // A refused commit leaves the target as it was: "old" is still there in the ENOTEMPTY
            // row, and the EEXIST row has gained no file.
            EXPECT_EQ(c.targetHasFile, exists(target + "/old"));
        }
    }
}
