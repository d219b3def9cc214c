// SPDX-License-Identifier: Apache-2.0
// The replacement file through real files: attributes of new and replaced files, links,
// self-copies, permissions, devices and FIFOs, a full file system, a killed writer, holes.
#include "tests/fs/FsTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OpenFdCount.h"
#include "tests/support/SystemCallFailure.h"
#include "xrw/fs/XRWCleanupRegistry.h"
#include "xrw/fs/XRWReplacementFile.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

using XRW::XRWFileAttributes;
using XRW::XRWReplacementFile;
using namespace XRWTest;
using XRWTest::LogLine;

namespace {

// Puts the replacement file through its life on real files: open picks a target and a way of
// writing, write and hole fill it, and commit makes the result visible or discard drops it. Most
// tests run twice, with a named and an unnamed temporary, because the two reach their place by
// different means but must give the same result. Afterwards they compare content, attributes and
// the full list of directory entries, so that a stray temporary fails the test. Work that changes
// the user, the mounts or standard output, or that gets the writer killed, happens in a forked
// child.
XRWFileAttributes attributesOf(const std::string& path) {
    XRWFileAttributes attributes;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A non-fatal check, since ASSERT cannot be used in a function that returns a value. If the
    // open fails, the caller gets default attributes and the test is already marked as failed.
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) {
        EXPECT_EQ(0, attributes.read(fd)) << XRW::getErrorMessage();
        ::close(fd);
    }
    return attributes;
}

// The options receive what was read from a descriptor, without any path, so a later check for
// "same file" has to rest on the attributes themselves.
XRWReplacementFile::Options fromSource(const std::string& source) {
    XRWReplacementFile::Options options;
    options.m_source = attributesOf(source);
    return options;
}

// Writes `content` to `path` through a replacement file and commits; "" or the failure.
std::string replace(const std::string& path, const std::string& content,
                    const XRWReplacementFile::Options& options = XRWReplacementFile::Options()) {
    // An early return destroys the object before commit, which discards the temporary. The
    // destination is then as it was.
    XRWReplacementFile file;
    if (int code = file.open(path, options)) {
        return "open: " + std::to_string(code) + " " + XRW::getErrorMessage();
    }
    if (int code = file.write(content.data(), content.size())) {
        return "write: " + std::to_string(code) + " " + XRW::getErrorMessage();
    }
    if (int code = file.commit()) {
        return "commit: " + std::to_string(code) + " " + XRW::getErrorMessage();
    }
    return "";
}

bool unnamedTemporariesWork(const std::string& directory) {
    // Asks the file system itself, because support for O_TMPFILE differs between them. The probe
    // file has no name and is gone once closed.
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool isRoot() {
    return ::geteuid() == 0;
}

// Sets the umask for one scope. The destructor puts the old one back even when an ASSERT leaves
// the test early; otherwise the mask, which belongs to the whole process, would alter the modes of
// files made by later tests.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask)
        : m_old(::umask(mask)) {}
    ~UmaskGuard() { ::umask(m_old); }

private:
    mode_t m_old;
};

} // namespace

TEST(ReplacementFile, NewFileTakesTheSourcePermissionsLessTheUmask) {
    struct Case {
        mode_t source;
        mode_t umask;
        mode_t expected;
    };
    // The expected mode is source & 0777 & ~umask: 0644 with 077 gives 0600, and 0666 with 002
    // gives 0664.
    const Case cases[] = {
        {0600, 022, 0600}, {0755, 022, 0755}, {0640, 022, 0640},
        {0644, 077, 0600}, {0666, 002, 0664}, {04755, 022, 0755}, // set-ID bits are not copied
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("source " + std::to_string(c.source) + " umask " + std::to_string(c.umask));
        for (bool named : {false, true}) {
            SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
            // A fresh directory for each run keeps dst a new file. If it were left from the run
            // before, it would be a replacement and keep its old mode.
            ScratchDirectory scratch;
            writeFile(scratch.file("src"), "secret");
            ASSERT_EQ(0, ::chmod(scratch.file("src").c_str(), c.source));
            // Set after the source has its mode and before the destination is opened, so it covers
            // the whole life of the replacement file.
            UmaskGuard mask(c.umask);
            XRWReplacementFile::Options options = fromSource(scratch.file("src"));
            options.m_namedTemporary = named;
            ASSERT_EQ("", replace(scratch.file("dst"), "secret", options));
            EXPECT_EQ(static_cast<int>(c.expected), permissions(scratch.file("dst")));
            EXPECT_EQ("secret", readFile(scratch.file("dst")));
            EXPECT_EQ((std::set<std::string>{"dst", "src"}), scratch.entries());
        }
    }
}

TEST(ReplacementFile, WithoutSourceAttributesANewFileGets0666LessTheUmask) {
    ScratchDirectory scratch;
    UmaskGuard mask(027);
    ASSERT_EQ("", replace(scratch.file("dst"), "x"));
    // 0666 & ~027 = 0640.
    EXPECT_EQ(0640, permissions(scratch.file("dst")));
}

TEST(ReplacementFile, ReplacingKeepsTheDestinationsModeOwnerGroupAndXattrs) {
    ScratchDirectory scratch;
    if (!userXattrsWork(scratch.path())) {
        GTEST_SKIP() << "the scratch file system takes no user.* extended attributes";
    }
    writeFile(scratch.file("src"), "new content");
    // Differs from the mode dst gets below, so a mode copied from the source by mistake would be
    // noticed.
    ASSERT_EQ(0, ::chmod(scratch.file("src").c_str(), 0644));
    const std::string dst = scratch.file("dst");
    writeFile(dst, "old content");
    ASSERT_EQ(0, ::setxattr(dst.c_str(), "user.origin", "kept", 4, 0));
    const bool root = isRoot();
    if (root) {
        // Giving a file away needs root. Without it the owner comparison below still runs, but
        // against the test's own user.
        ASSERT_EQ(0, ::chown(dst.c_str(), 65534, 65534));
    }
    // chmod after chown: the set-group-ID bit survives.
    ASSERT_EQ(0, ::chmod(dst.c_str(), 02640));
    // The exit status tells whether the ACL was set. A missing tool and a file system without ACLs
    // both clear `acl`, and the ACL comparison is then left out.
    bool acl = ::system(("setfacl -m u:65534:rw,g::r,m::rw " + dst + " 2>/dev/null").c_str()) == 0;
    const std::string aclBefore = xattrOf(dst, "system.posix_acl_access");
    // Taken after setfacl, because the mask of an ACL appears as the group bits of st_mode: m::rw
    // turns the group part of 02640 from 4 into 6.
    const struct stat before = statOf(dst);

    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
        XRWReplacementFile::Options options = fromSource(scratch.file("src"));
        options.m_namedTemporary = named;
        // Read again in each pass, since the first pass has already put a new inode under this
        // name.
        const ino_t previous = statOf(dst).st_ino;
        ASSERT_EQ("", replace(dst, "new content", options));
        const struct stat after = statOf(dst);
        EXPECT_EQ("new content", readFile(dst));
        EXPECT_NE(previous, after.st_ino) << "replaced by a new file";
        EXPECT_EQ(before.st_mode, after.st_mode);
        EXPECT_EQ(before.st_uid, after.st_uid);
        EXPECT_EQ(before.st_gid, after.st_gid);
        EXPECT_EQ("kept", xattrOf(dst, "user.origin"));
        if (acl) {
            EXPECT_EQ(aclBefore, xattrOf(dst, "system.posix_acl_access"));
        }
        EXPECT_EQ((std::set<std::string>{"dst", "src"}), scratch.entries());
    }
    // The skips stand at the end so that all the other comparisons have run by then. They report
    // what could not be covered.
    if (!acl) {
        GTEST_SKIP()
            << "setfacl is missing or the file system has no ACLs: the ACL was not checked";
    }
    if (!root) {
        GTEST_SKIP() << "not root: the owner was not changed, so keeping it was not checked";
    }
}

TEST(ReplacementFile, PreserveSourceSetsTheSourcesModeOwnerTimesAndXattrs) {
    ScratchDirectory scratch;
    const std::string src = scratch.file("src");
    writeFile(src, "payload");
    const bool xattrs = userXattrsWork(scratch.path());
    if (xattrs) {
        ASSERT_EQ(0, ::setxattr(src.c_str(), "user.tag", "from-source", 11, 0));
    }
    if (isRoot()) {
        // Comes before the chmod and the time stamps, so that those are the last things set on the
        // source.
        ASSERT_EQ(0, ::chown(src.c_str(), 65534, 65534));
    }
    ASSERT_EQ(0, ::chmod(src.c_str(), 0751));
    // Access time first, then modification time. Distinct values down to the nanosecond show up a
    // swap of the two or a loss of precision.
    struct timespec times[2] = {{1000000000, 123456789}, {1500000000, 987654321}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, src.c_str(), times, 0));
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "replacing a file" : "new file");
        const std::string dst = scratch.file(existing ? "old" : "new");
        if (existing) {
            // The old file has another mode, 0600. With m_preserveSource the source's attributes
            // win, where a plain replacement would keep those of the destination.
            writeFile(dst, "before", 0600);
        }
        XRWReplacementFile::Options options = fromSource(src);
        options.m_preserveSource = true;
        ASSERT_EQ("", replace(dst, "payload", options));
        const struct stat s = statOf(src);
        const struct stat d = statOf(dst);
        EXPECT_EQ(s.st_mode, d.st_mode);
        EXPECT_EQ(s.st_uid, d.st_uid);
        EXPECT_EQ(s.st_gid, d.st_gid);
        EXPECT_EQ(1500000000, d.st_mtim.tv_sec);
        EXPECT_EQ(987654321, d.st_mtim.tv_nsec);
        // dst is not read back in this test: reading it could move the access time being checked.
        EXPECT_EQ(123456789, d.st_atim.tv_nsec);
        if (xattrs) {
            EXPECT_EQ("from-source", xattrOf(dst, "user.tag"));
        }
    }
}

TEST(ReplacementFile, RefusesADestinationThatIsTheSource) {
    ScratchDirectory scratch;
    const std::string src = scratch.file("src");
    writeFile(src, "original");
    ASSERT_EQ(0, ::link(src.c_str(), scratch.file("hardlink").c_str()));
    ASSERT_EQ(0, ::symlink("src", scratch.file("symlink").c_str()));
    ASSERT_EQ(0, ::mkdir(scratch.file("sub").c_str(), 0755));
    // Five ways to reach one inode. Comparing path strings would catch the first and miss the hard
    // link, the symbolic link and the two roundabout spellings.
    for (const std::string& dst : {src, scratch.file("hardlink"), scratch.file("symlink"),
                                   scratch.file("sub/../src"), scratch.path() + "//./src"}) {
        SCOPED_TRACE(dst);
        XRWReplacementFile file;
        EXPECT_EQ(EINVAL, file.open(dst, fromSource(src)));
        EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "is the source file"))
            << XRW::getErrorMessage();
        // A refused open leaves the object closed, with nothing to commit or discard.
        EXPECT_EQ(XRWReplacementFile::Closed, file.mode());
        EXPECT_EQ("original", readFile(src));
    }
    // In place too: the refusal comes before anything is truncated.
    XRWReplacementFile::Options inPlace = fromSource(src);
    inPlace.m_inPlace = true;
    XRWReplacementFile file;
    // Writing in place would destroy the source itself here, because the hard link shares its
    // data.
    EXPECT_EQ(EINVAL, file.open(scratch.file("hardlink"), inPlace));
    EXPECT_EQ("original", readFile(src));
    EXPECT_EQ((std::set<std::string>{"hardlink", "src", "sub", "symlink"}), scratch.entries());
}

TEST(ReplacementFile, ASymbolicLinkIsFollowedAndItsTargetReplacedInItsOwnDirectory) {
    ScratchDirectory scratch;
    ASSERT_EQ(0, ::mkdir(scratch.file("real").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(scratch.file("links").c_str(), 0755));
    writeFile(scratch.file("real/target"), "old");
    // A chain: links/first -> second -> ../real/target.
    ASSERT_EQ(0, ::symlink("../real/target", scratch.file("links/second").c_str()));
    // A relative link is resolved from the directory that holds it, so "second" means links/second
    // and "../real/target" leads from links/ to real/.
    ASSERT_EQ(0, ::symlink("second", scratch.file("links/first").c_str()));
    for (bool named : {false, true}) {
        XRWReplacementFile::Options options;
        options.m_namedTemporary = named;
        XRWReplacementFile file;
        ASSERT_EQ(0, file.open(scratch.file("links/first"), options)) << XRW::getErrorMessage();
        // The name comes from the end of the chain, not from the path that was passed to open.
        EXPECT_EQ("target", file.targetName());
        if (named) {
            // A rename works within one file system, and a link may lead to another one. Next to
            // the target, the temporary can be renamed into place.
            EXPECT_TRUE(exists(scratch.file("real/" + file.temporaryName())))
                << "the temporary lives beside the target";
        }
        ASSERT_EQ(0, file.write("new", 3));
        ASSERT_EQ(0, file.commit()) << XRW::getErrorMessage();
        EXPECT_EQ("new", readFile(scratch.file("real/target")));
        // Both links must still be links: a rename onto the path as given would have replaced
        // links/first by a regular file.
        EXPECT_TRUE(S_ISLNK(statOf(scratch.file("links/first"), false).st_mode));
        EXPECT_TRUE(S_ISLNK(statOf(scratch.file("links/second"), false).st_mode));
        EXPECT_EQ((std::set<std::string>{"target"}),
                  ScratchDirectory::entriesOf(scratch.file("real")));
        EXPECT_EQ((std::set<std::string>{"first", "second"}),
                  ScratchDirectory::entriesOf(scratch.file("links")));
    }
}

TEST(ReplacementFile, RefusesDanglingLinksAndDirectories) {
    ScratchDirectory scratch;
    ASSERT_EQ(0, ::symlink("nowhere", scratch.file("dangling").c_str()));
    ASSERT_EQ(0, ::mkdir(scratch.file("dir").c_str(), 0755));
    ASSERT_EQ(0, ::symlink("dir", scratch.file("dirlink").c_str()));
    struct Case {
        const char* name;
        int error;
    };
    // "dirlink" shows that the type is judged after following the link, and "dir/" that a trailing
    // slash does not change the answer.
    const Case cases[] = {{"dangling", ENOENT},
                          {"dir", EISDIR},
                          {"dirlink", EISDIR},
                          {"dir/", EISDIR},
                          {"missing/x", ENOENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XRWReplacementFile file;
        EXPECT_EQ(c.error, file.open(scratch.file(c.name))) << XRW::getErrorMessage();
    }
    EXPECT_EQ((std::set<std::string>{"dangling", "dir", "dirlink"}), scratch.entries());
    // A plain open with O_CREAT would create the missing target of the dangling link; here it must
    // not appear.
    EXPECT_FALSE(exists(scratch.file("nowhere")));
}

TEST(ReplacementFile, AnUnwritableDestinationIsRefusedAsCpRefusesIt) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to make a file another user cannot write";
    }
    ScratchDirectory scratch;
    if (!nobodyCanReach(scratch.path())) {
        GTEST_SKIP() << "the user nobody cannot reach the scratch directory";
    }
    // A directory anyone may write, holding a file only root may write: a rename would
    // replace it, an open for writing is refused.
    ASSERT_EQ(0, ::mkdir(scratch.file("open").c_str(), 0777));
    // mkdir applies the umask, so 0777 with 022 would give 0755. chmod does not, and nobody needs
    // write permission here for the test to mean anything.
    ASSERT_EQ(0, ::chmod(scratch.file("open").c_str(), 0777));
    const std::string dst = scratch.file("open/rootfile");
    writeFile(dst, "root's", 0644);
    // Runs in a child because dropping to nobody cannot be undone in the test process.
    ChildOutcome outcome = runInChild([&dst](const std::function<void()>&) -> std::string {
        std::string reason = becomeNobody();
        if (!reason.empty()) {
            return reason;
        }
        XRWReplacementFile file;
        int code = file.open(dst);
        if (code != EACCES) {
            return "open gave " + std::to_string(code) + ": " + XRW::getErrorMessage();
        }
        // The text must say that writing was refused, so that the user does not look for the cause
        // in the directory, which is writable.
        if (!std::strstr(XRW::getErrorMessage(), "for writing")) {
            return std::string("unclear message: ") + XRW::getErrorMessage();
        }
        return "";
    });
    EXPECT_EQ("", outcome.message);
    EXPECT_EQ("root's", readFile(dst));
    EXPECT_EQ((std::set<std::string>{"rootfile"}),
              ScratchDirectory::entriesOf(scratch.file("open")));
}

TEST(ReplacementFile, ALinkPlantedByAnotherUserInAStickyDirectoryIsTreatedAsTheKernelTreatsIt) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to plant a link as another user";
    }
    ScratchDirectory scratch;
    if (!nobodyCanReach(scratch.path())) {
        GTEST_SKIP() << "the user nobody cannot reach the scratch directory";
    }
    const std::string sticky = scratch.file("sticky");
    ASSERT_EQ(0, ::mkdir(sticky.c_str(), 0777));
    // The sticky bit is set by chmod, which the umask does not touch. Sticky and writable by all
    // is the kind of directory that fs.protected_symlinks covers.
    ASSERT_EQ(0, ::chmod(sticky.c_str(), 01777));
    const std::string secret = scratch.file("secret");
    writeFile(secret, "root only", 0600);
    const std::string link = sticky + "/link";
    // Created as nobody, so the link has a different owner from both the directory and the process
    // that will follow it, which are root.
    ChildOutcome planted = runInChild([&](const std::function<void()>&) -> std::string {
        std::string reason = becomeNobody();
        if (!reason.empty()) {
            return reason;
        }
        return ::symlink(secret.c_str(), link.c_str()) == 0 ? "" : std::strerror(errno);
    });
    ASSERT_EQ("", planted.message);
    // What the kernel does with this link for this caller (an open for writing, without
    // truncation, changes nothing).
    int probe = ::open(link.c_str(), O_WRONLY | O_CLOEXEC);
    // 0 stands for "the kernel follows it". With the protection on, the link's owner, 65534, is
    // neither the caller nor the directory's owner, so the open fails with EACCES.
    const int kernelError = probe < 0 ? errno : 0;
    if (probe >= 0) {
        ::close(probe);
    }
    XRWReplacementFile file;
    int code = file.open(link);
    // The outcome depends on a system setting, so the expected result is the probe's answer and
    // not a fixed error.
    if (kernelError != 0) {
        EXPECT_EQ(kernelError, code) << XRW::getErrorMessage();
        EXPECT_EQ("root only", readFile(secret));
        EXPECT_EQ((std::set<std::string>{"link"}), ScratchDirectory::entriesOf(sticky));
    } else {
        // The kernel follows such links here: so does the file, and it replaces the target in
        // the target's directory, never the link.
        ASSERT_EQ(0, code) << XRW::getErrorMessage();
        EXPECT_EQ("secret", file.targetName());
        // Given up without writing, so the secret file can be compared with its first content.
        file.discard();
        EXPECT_EQ("root only", readFile(secret));
        GTEST_SKIP() << "fs.protected_symlinks is 0 on this machine: the kernel follows the link, "
                        "so the refusal cannot be shown";
    }
}

TEST(ReplacementFile, DevicesAndFifosAreWrittenInPlace) {
    // /dev/null takes everything; /dev/full refuses with ENOSPC; both stay devices.
    struct Case {
        const char* path;
        int writeError;
    };
    const Case cases[] = {{"/dev/null", 0}, {"/dev/full", ENOSPC}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat before = statOf(c.path);
        // Some environments lack these devices. statOf gives mode 0 for a missing path, so such a
        // case is passed over.
        if (!S_ISCHR(before.st_mode)) {
            continue;
        }
        XRWReplacementFile file;
        ASSERT_EQ(0, file.open(c.path)) << XRW::getErrorMessage();
        EXPECT_EQ(XRWReplacementFile::InPlace, file.mode());
        // What was written to a device cannot be read again, so a caller that wants to verify its
        // output has to ask this first.
        EXPECT_FALSE(file.canReadBack());
        std::string data(200000, 'x');
        EXPECT_EQ(c.writeError, file.write(data.data(), data.size()));
        // hole() is called for the device that takes data. For /dev/full both sides are ENOSPC and
        // no further call is made.
        EXPECT_EQ(c.writeError == 0 ? 0 : c.writeError,
                  c.writeError == 0 ? file.hole(1 << 20) : c.writeError);
        if (c.writeError == 0) {
            EXPECT_EQ(0, file.commit());
        } else {
            file.discard();
        }
        struct stat after = statOf(c.path);
        // The same inode and device number prove that the node was written to. A rename would have
        // put a regular file under /dev.
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_rdev, after.st_rdev);
        EXPECT_TRUE(S_ISCHR(after.st_mode));
    }

    ScratchDirectory scratch;
    const std::string fifo = scratch.file("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    std::string received;
    // Opening a FIFO blocks until the other end is open too, so the reader needs a thread of its
    // own.
    std::thread reader([&]() {
        int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        ssize_t got;
        // read returns 0 once no writer is left. The writing object lives in a block that ends
        // before the join, so its descriptor is closed by then and the reader can finish.
        while (fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<std::size_t>(got));
        }
        if (fd >= 0) {
            ::close(fd);
        }
    });
    {
        XRWReplacementFile file;
        ASSERT_EQ(0, file.open(fifo)) << XRW::getErrorMessage();
        EXPECT_EQ(XRWReplacementFile::InPlace, file.mode());
        EXPECT_EQ(0, file.write("abc", 3));
        // A FIFO cannot hold a hole: the zeros are written.
        EXPECT_EQ(0, file.hole(5));
        EXPECT_EQ(0, file.write("z", 1));
        // A pipe has no positions, so writing at an offset is refused, and "no" must not show up
        // in the received bytes.
        EXPECT_EQ(ESPIPE, file.writeAt(0, "no", 2));
        EXPECT_EQ(0, file.commit());
    }
    reader.join();
    // Three letters, five zeros and "z" make 9. The length is given because a plain C string would
    // end at the first zero.
    EXPECT_EQ(std::string("abc\0\0\0\0\0z", 9), received);
    EXPECT_TRUE(S_ISFIFO(statOf(fifo, false).st_mode));
    EXPECT_EQ((std::set<std::string>{"fifo"}), scratch.entries());
}

TEST(ReplacementFile, InPlaceKeepsTheInodeAndHardLinksReplacementDoesNot) {
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "replacement");
        ScratchDirectory scratch;
        const std::string dst = scratch.file("dst");
        // 26 bytes against the 3 written later, so an in-place write that did not shorten the file
        // would leave a visible tail.
        writeFile(dst, "old content that is longer");
        // The second name tells the two ways apart: written in place, it shows the new data; after
        // a replacement, it keeps the old inode and the old data.
        ASSERT_EQ(0, ::link(dst.c_str(), scratch.file("other").c_str()));
        const ino_t inode = statOf(dst).st_ino;
        XRWReplacementFile::Options options;
        options.m_inPlace = inPlace;
        XRWReplacementFile file;
        ASSERT_EQ(0, file.open(dst, options)) << XRW::getErrorMessage();
        EXPECT_EQ(inPlace ? XRWReplacementFile::InPlace : XRWReplacementFile::Replacement,
                  file.mode());
        EXPECT_TRUE(file.canReadBack());
        ASSERT_EQ(0, file.write("new", 3));
        std::string back;
        // Reads back before commit, while a replacement has not yet reached its final name, so the
        // data has to come through the file's own descriptor.
        ASSERT_EQ(0, file.readBack([&back](const void* data, std::size_t size) {
            back.append(static_cast<const char*>(data), size);
        }));
        EXPECT_EQ("new", back);
        ASSERT_EQ(0, file.commit()) << XRW::getErrorMessage();
        EXPECT_EQ("new", readFile(dst));
        EXPECT_EQ(inPlace ? "new" : "old content that is longer", readFile(scratch.file("other")));
        EXPECT_EQ(inPlace, statOf(dst).st_ino == inode);
    }
}

TEST(ReplacementFile, DiscardLeavesTheDestinationAsItWasAndNothingElse) {
    for (bool named : {false, true}) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::string(named ? "named" : "unnamed") +
                         (existing ? ", existing" : ", new"));
            ScratchDirectory scratch;
            if (existing) {
                writeFile(scratch.file("dst"), "before");
            }
            // Counted before the object exists and compared after it is destroyed, so a file or
            // directory descriptor left open would be noticed.
            const int fds = openFdCount();
            {
                XRWReplacementFile::Options options;
                options.m_namedTemporary = named;
                XRWReplacementFile file;
                ASSERT_EQ(0, file.open(scratch.file("dst"), options)) << XRW::getErrorMessage();
                // An unnamed temporary is expected when none with a name was asked for and the
                // file system supports it.
                EXPECT_EQ(!named && unnamedTemporariesWork(scratch.path()),
                          file.unnamedTemporary());
                EXPECT_EQ(named ? 1 : 0, XRW::XRWCleanupRegistry::size());
                ASSERT_EQ(0, file.write("partial", 7));
                // The destructor discards.
            }
            // The entry must go together with the temporary. A later clean-up could otherwise
            // delete an unrelated file that had taken the same name.
            EXPECT_EQ(0, XRW::XRWCleanupRegistry::size());
            EXPECT_EQ(fds, openFdCount());
            if (existing) {
                EXPECT_EQ("before", readFile(scratch.file("dst")));
                EXPECT_EQ((std::set<std::string>{"dst"}), scratch.entries());
            } else {
                EXPECT_TRUE(scratch.entries().empty());
            }
        }
    }
}

TEST(ReplacementFile, StandardOutputIsWrittenAsItIsAndAClosedOneIsRefused) {
    ScratchDirectory scratch;
    const std::string out = scratch.file("out");
    // Redirecting and closing descriptor 1 would cut off the test program's own output, so it
    // happens in a child, which reports through a pipe of its own.
    ChildOutcome outcome = runInChild([&out](const std::function<void()>&) -> std::string {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
            return "cannot redirect";
        }
        ::close(fd);
        XRWReplacementFile file;
        if (file.open("-") != 0 || file.mode() != XRWReplacementFile::StandardOutput) {
            return std::string("open: ") + XRW::getErrorMessage();
        }
        // Commit has to leave the offset after the hole, at 4 + 1048576 = 1048580. The "tail"
        // written next through the raw descriptor lands there.
        if (file.write("head", 4) != 0 || file.hole(1 << 20) != 0 || file.commit() != 0) {
            return std::string("write: ") + XRW::getErrorMessage();
        }
        // The descriptor stays open and its offset is at the end of what was written.
        if (::write(STDOUT_FILENO, "tail", 4) != 4) {
            return "standard output was closed";
        }
        ::close(STDOUT_FILENO);
        XRWReplacementFile closed;
        // Without this refusal, a file opened later could be given the free number 1 and receive
        // the data meant for standard output.
        if (closed.open("-") != EBADF) {
            return "a closed standard output was accepted";
        }
        return "";
    });
    EXPECT_EQ("", outcome.message);
    std::string content = readFile(out);
    // Fatal on a mismatch, because the last substr below would throw if the content were shorter
    // than its start position. The total is 4 + 1048576 + 4 = 1048584.
    ASSERT_EQ(4u + (1u << 20) + 4u, content.size());
    EXPECT_EQ("head", content.substr(0, 4));
    EXPECT_EQ(std::string(1 << 20, '\0'), content.substr(4, 1 << 20));
    EXPECT_EQ("tail", content.substr(4 + (1 << 20)));
    // st_blocks counts units of 512 bytes. Had the zeros been written, at least 1 MiB would be
    // allocated.
    EXPECT_LT(statOf(out).st_blocks * 512, 1 << 20) << "the gap is a hole";
}

TEST(ReplacementFile, AFullFileSystemLeavesTheDestinationUntouchedAndNoTemporary) {
    ScratchDirectory scratch;
    const std::string mountPoint = scratch.file("mnt");
    ASSERT_EQ(0, ::mkdir(mountPoint.c_str(), 0755));
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
        ChildOutcome outcome = runInChild([&](const std::function<void()>&) -> std::string {
            // The mount lives in the child's namespace and goes away with it, so the second pass
            // starts from an empty mount point again.
            const std::string mounted = mountFullableDestination(mountPoint);
            if (!mounted.empty()) {
                return mounted;
            }
            const std::string dst = mountPoint + "/dst";
            XRWReplacementFile::Options options;
            options.m_namedTemporary = named;
            XRWReplacementFile file;
            if (int code = file.open(dst, options)) {
                return "open: " + std::to_string(code) + " " + XRW::getErrorMessage();
            }
            std::string block(256 << 10, 'x');
            int code = 0;
            // Up to 16 blocks of 256 KiB, 4 MiB in all, for a tmpfs of 1 MiB. The loop stops at
            // the first write that fails.
            for (int i = 0; i < 16 && code == 0; ++i) {
                code = file.write(block.data(), block.size());
            }
            // An error may also surface at commit, so both places count. After a failed write the
            // file is discarded before the destination is examined.
            if (code == 0) {
                code = file.commit();
            } else {
                file.discard();
            }
            // A commit that succeeded would arrive here with code 0 and be reported as well.
            if (code != ENOSPC) {
                return "expected ENOSPC, got " + std::to_string(code) + " " +
                       XRW::getErrorMessage();
            }
            return destinationLeftAsItWas(mountPoint);
        });
        // The child cannot skip the test itself, so it returns a text beginning "skip:" and the
        // parent acts on it.
        if (childAskedToSkip(outcome)) {
            GTEST_SKIP() << outcome.message;
        }
        EXPECT_EQ("", outcome.message);
    }
}

TEST(ReplacementFile, AKilledWriterLeavesNoTemporaryWhereUnnamedOnesWork) {
    ScratchDirectory scratch;
    if (!unnamedTemporariesWork(scratch.path())) {
        GTEST_SKIP() << "the scratch file system has no O_TMPFILE";
    }
    writeFile(scratch.file("dst"), "before");
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
        ChildOutcome outcome = runInChild(
            [&](const std::function<void()>& ready) -> std::string {
                XRWReplacementFile::Options options;
                options.m_namedTemporary = named;
                XRWReplacementFile file;
                if (file.open(scratch.file("dst"), options) != 0) {
                    return XRW::getErrorMessage();
                }
                std::string block(1 << 20, 'k');
                // 4 MiB are written before the parent is told, so the kill hits a writer with real
                // data in its temporary.
                for (int i = 0; i < 4; ++i) {
                    if (file.write(block.data(), block.size()) != 0) {
                        return XRW::getErrorMessage();
                    }
                }
                ready();
                for (int i = 0; i < 3000; ++i) {
                    file.write(block.data(), 1);
                    ::usleep(10000);
                }
                return "not killed";
            },
            [](pid_t pid) { ::kill(pid, SIGKILL); });
        EXPECT_EQ(SIGKILL, outcome.signal) << outcome.message;
        EXPECT_EQ("before", readFile(scratch.file("dst")));
        std::set<std::string> entries = scratch.entries();
        // The kernel frees a file without a name when its last descriptor closes, so death by
        // SIGKILL leaves nothing behind. A named one stays beside dst.
        if (!named) {
            EXPECT_EQ((std::set<std::string>{"dst"}), entries);
        } else {
            // Only the documented hidden name can be left after SIGKILL.
            ASSERT_EQ(2u, entries.size());
            entries.erase("dst");
            const std::string left = *entries.begin();
            EXPECT_EQ(0u, left.find(std::string(".dst") + XRWReplacementFile::temporaryMarker()))
                << left;
            // The length alone is compared: ".dst" has 4 characters, ".xrw-" 5 and the random part
            // 6, 15 in all.
            EXPECT_EQ(std::string(".dst.xrw-XXXXXX").size(), left.size()) << left;
            ::unlink(scratch.file(left).c_str());
        }
    }
}

TEST(ReplacementFile, HolesAreSeeksAndLongZeroRunsBecomeHoles) {
    ScratchDirectory scratch;
    const std::string dst = scratch.file("dst");
    // Holes exist in whole blocks, so the sizes are built from the block size. With 4096 bytes,
    // the data is 64 * 4096 = 256 KiB.
    const std::size_t block = static_cast<std::size_t>(statOf(scratch.path()).st_blksize);
    // 64 blocks: data in the first and last one, zeros between.
    std::string data(64 * block, '\0');
    data[0] = 'A';
    data[data.size() - 1] = 'Z';
    struct Case {
        const char* name;
        bool zeroRuns;
        bool useHole;
        bool sparse;
    };
    // One content written in three ways. Just the second and third may leave gaps, and all three
    // must read back the same.
    const Case cases[] = {{"zeros written", false, false, false},
                          {"zero runs as holes", true, false, true},
                          {"explicit hole", false, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XRWReplacementFile::Options options;
        options.m_zeroRunsAsHoles = c.zeroRuns;
        XRWReplacementFile file;
        ASSERT_EQ(0, file.open(dst, options));
        if (c.useHole) {
            ASSERT_EQ(0, file.write(data.data(), block));
            // One block of data, 62 of hole and one of data add up to the same 64 blocks as the
            // plain write.
            ASSERT_EQ(0, file.hole(62 * block));
            ASSERT_EQ(0, file.write(data.data() + 63 * block, block));
        } else {
            ASSERT_EQ(0, file.write(data.data(), data.size()));
        }
        // A hole at the very end is extended into the file at commit.
        ASSERT_EQ(0, file.hole(3 * block));
        ASSERT_EQ(0, file.commit()) << XRW::getErrorMessage();
        // The trailing hole counts towards the size, so the file has 64 + 3 = 67 blocks although
        // nothing was written in the last three.
        const std::string expected = data + std::string(3 * block, '\0');
        EXPECT_EQ(expected, readFile(dst));
        const long long allocated = static_cast<long long>(statOf(dst).st_blocks) * 512;
        if (c.sparse) {
            // Two blocks hold data. The limit of 8 leaves room for what the file system allocates
            // beside them, yet stays far below 64.
            EXPECT_LE(allocated, static_cast<long long>(8 * block)) << "holes kept";
        } else {
            // Without m_zeroRunsAsHoles the 64 blocks passed to write() must take up space. The
            // trailing hole is left out of the bound, as it need not be allocated.
            EXPECT_GE(allocated, static_cast<long long>(data.size())) << "zeros written";
        }
    }
}

TEST(ReplacementFile, CommitWritesIntoTheDirectoryOpenedEvenWhenItsPathIsSwapped) {
    ScratchDirectory scratch;
    ScratchDirectory elsewhere;
    ASSERT_EQ(0, ::mkdir(scratch.file("dir").c_str(), 0755));
    writeFile(scratch.file("dir/dst"), "old");
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
        XRWReplacementFile::Options options;
        options.m_namedTemporary = named;
        XRWReplacementFile file;
        ASSERT_EQ(0, file.open(scratch.file("dir/dst"), options)) << XRW::getErrorMessage();
        ASSERT_EQ(0, file.write("new", 3));
        // Between open and commit the path's directory is moved away and the path made a
        // link to another directory: the commit still lands in the directory first opened.
        ASSERT_EQ(0, ::rename(scratch.file("dir").c_str(), scratch.file("moved").c_str()));
        ASSERT_EQ(0, ::symlink(elsewhere.path().c_str(), scratch.file("dir").c_str()));
        ASSERT_EQ(0, file.commit()) << XRW::getErrorMessage();
        EXPECT_EQ("new", readFile(scratch.file("moved/dst")));
        // A commit that looked up the path again would follow the new link and put the file here.
        EXPECT_TRUE(elsewhere.entries().empty());
        EXPECT_EQ((std::set<std::string>{"dst"}),
                  ScratchDirectory::entriesOf(scratch.file("moved")));
        // Removes the link, moves the directory back and restores the old content, so the second
        // pass begins in the same state as the first.
        ASSERT_EQ(0, ::unlink(scratch.file("dir").c_str()));
        ASSERT_EQ(0, ::rename(scratch.file("moved").c_str(), scratch.file("dir").c_str()));
        writeFile(scratch.file("dir/dst"), "old");
    }
}

TEST(ReplacementFile, ASourceMadeKnownAfterOpenGivesTheModeOrIsRefusedBeforeAnyChange) {
    ScratchDirectory scratch;
    const std::string src = scratch.file("src");
    writeFile(src, "source text");
    ASSERT_EQ(0, ::chmod(src.c_str(), 0600));
    ASSERT_EQ(0, ::link(src.c_str(), scratch.file("alias").c_str()));
    UmaskGuard mask(022);
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
        XRWReplacementFile::Options options;
        options.m_namedTemporary = named;
        XRWReplacementFile file;
        ASSERT_EQ(0, file.open(scratch.file("new"), options));
        // The attributes arrive after open but before the first write. The mode becomes 0600 &
        // ~022 = 0600, where a file without a source would have got 0644.
        ASSERT_EQ(0, file.setSource(attributesOf(src)));
        ASSERT_EQ(0, file.write("x", 1));
        ASSERT_EQ(0, file.commit()) << XRW::getErrorMessage();
        EXPECT_EQ(0600, permissions(scratch.file("new")));
        // Removed so that the second pass also creates a new file; an existing one would pass on
        // its own mode.
        ASSERT_EQ(0, ::unlink(scratch.file("new").c_str()));
    }
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "replacement");
        XRWReplacementFile::Options options;
        options.m_inPlace = inPlace;
        XRWReplacementFile file;
        // Succeeds although alias and src are one file, because the source is not known yet. In
        // place, open must therefore not truncate, as the refusal comes one call later.
        ASSERT_EQ(0, file.open(scratch.file("alias"), options));
        EXPECT_EQ(EINVAL, file.setSource(attributesOf(src)));
        EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "is the source file"));
        file.discard();
        EXPECT_EQ("source text", readFile(src)) << "nothing truncated";
    }
    EXPECT_EQ((std::set<std::string>{"alias", "src"}), scratch.entries());
}

TEST(ReplacementFile, InPlaceWithZeroRunsLeavesNoOldBytesInTheHoles) {
    ScratchDirectory scratch;
    const std::string dst = scratch.file("dst");
    // 1 MiB of 'O' is both older and longer than the new content, so a skipped range or an uncut
    // end would show the letter.
    writeFile(dst, std::string(1 << 20, 'O'));
    const std::size_t block = static_cast<std::size_t>(statOf(scratch.path()).st_blksize);
    XRWReplacementFile::Options options;
    options.m_inPlace = true;
    options.m_zeroRunsAsHoles = true;
    XRWReplacementFile file;
    ASSERT_EQ(0, file.open(dst, options));
    std::string zeros(16 * block, '\0');
    // Sixteen whole blocks of zeros, long enough to become a hole. In place, skipping over them is
    // right only if the old bytes there are gone.
    ASSERT_EQ(0, file.write(zeros.data(), zeros.size()));
    ASSERT_EQ(0, file.write("end", 3));
    ASSERT_EQ(0, file.commit()) << XRW::getErrorMessage();
    // Comparing the whole content also checks the length: with blocks of 4096 bytes it is 65536 +
    // 3 = 65539, not 1 MiB.
    EXPECT_EQ(zeros + "end", readFile(dst));
}

TEST(ReplacementFile, EarlierTemporariesAreMentionedAndLeftAlone) {
    ScratchDirectory scratch;
    writeFile(scratch.file("dst"), "current");
    // One left by a killed writer; names that only look alike do not count.
    writeFile(scratch.file(".dst.xrw-Ab3dE9"), "half");
    for (const char* decoy :
         {".dst.xrw-short", ".dst.xrw-toolong7", ".dsx.xrw-Ab3dE9", ".dst.xrw-Ab_dE9"}) {
        writeFile(scratch.file(decoy), "other");
    }
    int directory = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    // The search is bound to one target name, so the same directory gives one match for "dst" and
    // none for "other".
    EXPECT_EQ((std::vector<std::string>{".dst.xrw-Ab3dE9"}),
              XRWReplacementFile::leftoverTemporaries(directory, "dst"));
    EXPECT_TRUE(XRWReplacementFile::leftoverTemporaries(directory, "other").empty());
    ::close(directory);
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
        // A new capture for each pass, so the count of 1 belongs to a single replacement.
        LogCapture log;
        XRWReplacementFile::Options options;
        options.m_namedTemporary = named;
        ASSERT_EQ("", replace(scratch.file("dst"), "new", options));
        const std::vector<LogLine> lines = log.matching("earlier temporary");
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(2, lines[0].level);
        EXPECT_NE(std::string::npos, lines[0].text.find(".dst.xrw-Ab3dE9")) << lines[0].text;
        EXPECT_EQ("half", readFile(scratch.file(".dst.xrw-Ab3dE9"))) << "never removed on a guess";
    }
    LogCapture log;
    // The leftover belongs to dst, so writing another file beside it must not mention it.
    ASSERT_EQ("", replace(scratch.file("fresh"), "new"));
    EXPECT_TRUE(log.matching("earlier temporary").empty());
}

TEST(ReplacementFile, AnUnprivilegedWriterLinksItsUnnamedTemporaryIntoPlace) {
    if (!isRoot()) {
        GTEST_SKIP() << "needs root to run a writer as another user";
    }
    ScratchDirectory scratch;
    if (!nobodyCanReach(scratch.path()) || !unnamedTemporariesWork(scratch.path())) {
        GTEST_SKIP() << "the user nobody cannot reach the scratch directory, or no O_TMPFILE";
    }
    // Without CAP_DAC_READ_SEARCH, kernels before 6.10 refuse a link by AT_EMPTY_PATH: the
    // file then goes in place through its /proc/self/fd entry.
    const std::string open = scratch.file("open");
    ASSERT_EQ(0, ::mkdir(open.c_str(), 0777));
    // chmod gives the full 0777 whatever the umask, since nobody has to create files in this
    // directory.
    ASSERT_EQ(0, ::chmod(open.c_str(), 0777));
    ChildOutcome outcome = runInChild([&open](const std::function<void()>&) -> std::string {
        std::string reason = becomeNobody();
        if (!reason.empty()) {
            return reason;
        }
        // linkat does not replace an existing name, so the second round covers a case the first
        // cannot: an unnamed temporary that has to take the place of a file.
        for (const char* name : {"new", "new"}) { // the second replaces the first
            XRWReplacementFile file;
            // Requiring unnamedTemporary() keeps the test honest: a fallback to a named temporary
            // would also succeed, but would not show that linking works.
            if (file.open(open + "/" + name) != 0 || !file.unnamedTemporary() ||
                file.write("mine", 4) != 0 || file.commit() != 0) {
                return XRW::getErrorMessage();
            }
        }
        return "";
    });
    EXPECT_EQ("", outcome.message);
    EXPECT_EQ("mine", readFile(open + "/new"));
    // The owner proves that the file was created by the unprivileged child and not by the test
    // running as root.
    EXPECT_EQ(65534u, statOf(open + "/new").st_uid);
    EXPECT_EQ((std::set<std::string>{"new"}), ScratchDirectory::entriesOf(open));
}

namespace {

// A connected socket pair whose first end has `bytes` written into it and then shut down for
// writing, so the second end reads them and then end of stream; -1s when it cannot be made.
struct FilledSocket {
    // -1 marks an end that was not opened. The destructor passes over it, and reader() hands it to
    // the caller, who has to check for it.
    int ends[2] = {-1, -1};
    explicit FilledSocket(const std::string& bytes) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return;
        }
        // All bytes are sent before anyone reads them, on the same thread, so the send buffer is
        // asked to be large enough for the lot.
        const int size = static_cast<int>(bytes.size() + 4096);
        ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        std::size_t put = 0;
        // A send may take part of the data, so the loop continues from where it stopped.
        // MSG_NOSIGNAL turns a broken connection into an error return in place of a SIGPIPE.
        while (put < bytes.size()) {
            ssize_t step = ::send(ends[0], bytes.data() + put, bytes.size() - put, MSG_NOSIGNAL);
            if (step <= 0) {
                break;
            }
            put += static_cast<std::size_t>(step);
        }
        ::shutdown(ends[0], SHUT_WR);
    }
    ~FilledSocket() {
        for (int fd : ends) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    // The descriptor stays the property of this object, which closes both ends; callers must not
    // close it.
    int reader() const { return ends[1]; }
};

} // namespace

TEST(ReplacementFile, ReceivingInTheKernelWritesLikeWriteAndKeepsBytesTheKernelRefused) {
    // The kernel may refuse the splice into the file after the pipe took bytes from the
    // socket: those bytes must still reach the file, and the rest then goes through write().
    ScratchDirectory scratch;
    const std::string head = "head:";
    const std::string data = patternBytes(300 * 1024, 4);
    struct Case {
        const char* name;
        bool refuseIntoFile;
        bool inPlace; // over a longer existing file, written where it is
    };
    const Case cases[] = {
        {"a new file", false, false},
        {"in place over a longer file", false, true},
        {"the splice into the file refused", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch.file("dst");
        ::unlink(path.c_str());
        // 100 bytes longer than the 5 + 307200 to come, so the old end has to be cut off for the
        // final comparison to hold.
        if (c.inPlace) {
            writeFile(path, std::string(head.size() + data.size() + 100, 'o'));
        }
        XRWReplacementFile::Options options;
        options.m_inPlace = c.inPlace;
        XRWReplacementFile file;
        ASSERT_EQ(0, file.open(path, options)) << XRW::getErrorMessage();
        // Written by the ordinary way first, so the bytes received in the kernel must continue at
        // offset 5 and not start over at 0.
        ASSERT_EQ(0, file.write(head.data(), head.size()));
        ASSERT_TRUE(file.canReceiveInKernel());
        FilledSocket socket(data);
        ASSERT_GE(socket.reader(), 0);
        XRW::XRWSplicePipe::Result result;
        // Starts at a value that is not success, so a receive that was not carried out cannot pass
        // for one that worked.
        int code = -1;
        auto receive = [&] { code = file.receiveFrom(socket.reader(), data.size(), result); };
        if (c.refuseIntoFile) {
            // Argument 2 of splice, counted from 0, is the output descriptor. Matching it against
            // the file makes splices into the file fail, while those from the socket into the pipe
            // go on, which leaves bytes stranded in between.
            const std::string refused = withSystemCallFailingFor(
                SYS_splice, 2, static_cast<unsigned>(file.descriptor()), EINVAL, receive);
            if (!refused.empty()) {
                GTEST_SKIP() << refused;
            }
        } else {
            receive();
        }
        ASSERT_EQ(0, code) << XRW::getErrorMessage();
        EXPECT_EQ(0, result.inputError);
        EXPECT_EQ(0, result.outputError);
        // A refusal by the kernel is no error: the call returns 0 and sets this flag, and the
        // object stops offering the kernel path. The caller then goes on with write().
        EXPECT_EQ(c.refuseIntoFile, result.unsupported);
        EXPECT_EQ(c.refuseIntoFile, !file.canReceiveInKernel());
        if (c.refuseIntoFile) {
            // What the pipe had taken is written; the rest is read and written as write() does.
            ASSERT_GT(result.moved, 0u);
            std::string rest(data.size() - result.moved, '\0');
            std::size_t got = 0;
            while (got < rest.size()) {
                // Starts behind the bytes already moved. Had the count been wrong, the loop would
                // run out of data or leave some, and the comparison at the end would fail.
                ssize_t step = ::recv(socket.reader(), &rest[got], rest.size() - got, 0);
                ASSERT_GT(step, 0);
                got += static_cast<std::size_t>(step);
            }
            ASSERT_EQ(0, file.write(rest.data(), rest.size()));
        } else {
            EXPECT_EQ(data.size(), result.moved);
        }
        // The size counts both ways of writing: 5 + 307200 = 307205 in all three cases.
        EXPECT_EQ(head.size() + data.size(), file.size());
        // Nothing more: the socket is at its end.
        XRW::XRWSplicePipe::Result after;
        // Left out after a refusal, as the file no longer receives in the kernel. In the other
        // cases the end of the input is reported as inputEnded with 0 bytes, not as an error.
        if (file.canReceiveInKernel()) {
            ASSERT_EQ(0, file.receiveFrom(socket.reader(), 10, after));
            EXPECT_TRUE(after.inputEnded);
            EXPECT_EQ(0u, after.moved);
        }
        ASSERT_EQ(0, file.commit()) << XRW::getErrorMessage();
        // Compared as a truth value, so a mismatch does not print 300 KiB of data.
        EXPECT_TRUE(readFile(path) == head + data);
    }
}
