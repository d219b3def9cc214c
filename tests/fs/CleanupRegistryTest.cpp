// SPDX-License-Identifier: Apache-2.0
// The clean-up registry: removal from a signal handler, forgetting, capacity, trees with
// hostile links, and concurrent use.
#include "tests/fs/FsTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/OpenFdCount.h"
#include "xrw/fs/XRWCleanupRegistry.h"
#include "xrw/fs/XRWReplacementFile.h"
#include "xrw/fs/XRWStagingDirectory.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using XRW::XRWCleanupRegistry;
using namespace XRWTest;

namespace {

// Exercises a process-wide table of names to delete, each held with a directory descriptor, by
// calling its static functions against scratch directories. An entry added gets an id. It leaves
// the table when that id is forgotten, which keeps the file, or when removeAll deletes the file
// and empties the table. The table is shared by all tests in the process, so a test has to leave
// it at size 0 for the counts in the next one to hold. The signal test runs in a forked child,
// because its handler ends the process.
class Directory {
public:
    explicit Directory(const std::string& path)
        : m_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~Directory() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Cleans up first, then dies of the same signal. With the default action restored, the raised
// signal stays blocked until the handler returns and then ends the process, so the parent sees
// SIGTERM as the cause and not a normal exit.
void handleFatalSignal(int signal) {
    XRWCleanupRegistry::removeAll();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// A tree with files, nested directories, and links to the outside that must survive.
void makeTree(const std::string& root, const std::string& outside) {
    // A failed ASSERT returns from this helper alone, not from the test that called it, so callers
    // check HasFatalFailure() right after.
    ASSERT_EQ(0, ::mkdir(root.c_str(), 0755));
    std::string path = root;
    // Twelve levels, each with a file, two links and the next directory. The result is
    // root/d0/d1/.../d11, so removal has to descend and come back up repeatedly, meeting links at
    // twelve of the depths.
    for (int level = 0; level < 12; ++level) {
        writeFile(path + "/file", "x");
        ASSERT_EQ(0, ::symlink(outside.c_str(), (path + "/to-outside").c_str()));
        ASSERT_EQ(0, ::symlink((outside + "/keep").c_str(), (path + "/to-keep").c_str()));
        path += "/d" + std::to_string(level);
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
    }
    // The innermost directory holds a FIFO: opening one for reading can block, so a removal that
    // opened entries to learn their type could hang here.
    ASSERT_EQ(0, ::mkfifo((path + "/fifo").c_str(), 0600));
}

} // namespace

TEST(CleanupRegistry, RefusesBadNamesAndSaysWhenFull) {
    ScratchDirectory scratch;
    Directory directory(scratch.path());
    struct Case {
        const char* name;
        int result;
    };
    const Case cases[] = {{"", -EINVAL}, {"a/b", -EINVAL}, {".", -EINVAL}, {"..", -EINVAL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result,
                  XRWCleanupRegistry::add(directory.fd(), c.name, XRWCleanupRegistry::Kind::File));
    }
    // Too long is told apart from malformed: 300 characters exceed the 255 bytes a Linux file name
    // may have.
    EXPECT_EQ(-ENAMETOOLONG, XRWCleanupRegistry::add(directory.fd(), std::string(300, 'n').c_str(),
                                                     XRWCleanupRegistry::Kind::File));
    EXPECT_EQ(-EBADF, XRWCleanupRegistry::add(-1, "x", XRWCleanupRegistry::Kind::File));

    // Counted while `directory` is already open, so a difference at the end can come only from
    // descriptors the registry kept.
    const int fds = openFdCount();
    std::vector<int> ids;
    for (int i = 0; i < XRWCleanupRegistry::m_capacity; ++i) {
        // None of these files exists. Registering needs a valid descriptor and name, not a file
        // that is there.
        int id = XRWCleanupRegistry::add(directory.fd(), ("f" + std::to_string(i)).c_str(),
                                         XRWCleanupRegistry::Kind::File);
        ASSERT_GE(id, 0) << i;
        ids.push_back(id);
    }
    EXPECT_EQ(XRWCleanupRegistry::m_capacity, XRWCleanupRegistry::size());
    // A full table refuses the entry and does not push out an older one; the caller gets a
    // negative errno in place of an id.
    EXPECT_EQ(-ENOSPC,
              XRWCleanupRegistry::add(directory.fd(), "one-more", XRWCleanupRegistry::Kind::File));
    for (int id : ids) {
        XRWCleanupRegistry::forget(id);
    }
    EXPECT_EQ(0, XRWCleanupRegistry::size());
    EXPECT_EQ(fds, openFdCount()) << "the registry's duplicate descriptors are closed";
}

TEST(CleanupRegistry, RemoveAllRemovesWhatIsRegisteredAndNothingForgotten) {
    ScratchDirectory scratch;
    ScratchDirectory outside;
    // The links in the tree lead to this file and its directory, so a removal that followed one
    // would show up as a loss here.
    writeFile(outside.file("keep"), "outside");
    Directory directory(scratch.path());
    writeFile(scratch.file("temp"), "t");
    writeFile(scratch.file("committed"), "c");
    makeTree(scratch.file("tree"), outside.path());
    ASSERT_FALSE(HasFatalFailure());
    XRWCleanupRegistry::add(directory.fd(), "temp", XRWCleanupRegistry::Kind::File);
    int committed =
        XRWCleanupRegistry::add(directory.fd(), "committed", XRWCleanupRegistry::Kind::File);
    XRWCleanupRegistry::add(directory.fd(), "tree", XRWCleanupRegistry::Kind::Directory);
    XRWCleanupRegistry::forget(committed);
    // A stale id names nothing once its entry is gone, not a later entry of the same slot.
    int later = XRWCleanupRegistry::add(directory.fd(), "later", XRWCleanupRegistry::Kind::File);
    // `committed` was already forgotten above. If its slot now belongs to "later", a registry that
    // looked at the slot alone would drop that entry and leave 2, not 3: temp, tree and later.
    XRWCleanupRegistry::forget(committed);
    EXPECT_EQ(3, XRWCleanupRegistry::size());
    XRWCleanupRegistry::forget(later);

    // The tree counts as one removal however many entries it held, so temp and tree make 2.
    EXPECT_EQ(2, XRWCleanupRegistry::removeAll());
    EXPECT_EQ(0, XRWCleanupRegistry::size());
    EXPECT_EQ((std::set<std::string>{"committed"}), scratch.entries());
    EXPECT_EQ((std::set<std::string>{"keep"}), outside.entries());
    EXPECT_EQ("outside", readFile(outside.file("keep")));
}

TEST(CleanupRegistry, RemoveTreeNeverFollowsALinkAndSaysWhatItCouldNotRemove) {
    ScratchDirectory scratch;
    ScratchDirectory outside;
    writeFile(outside.file("keep"), "outside");
    makeTree(scratch.file("tree"), outside.path());
    ASSERT_FALSE(HasFatalFailure());
    // The name itself a link to a directory: only the link goes.
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), scratch.file("linked").c_str()));
    Directory directory(scratch.path());
    // Returns 0 or a positive errno, unlike add(), which returns negative ones because its other
    // results are ids.
    EXPECT_EQ(0, XRWCleanupRegistry::removeTree(directory.fd(), "tree"));
    EXPECT_EQ(0, XRWCleanupRegistry::removeTree(directory.fd(), "linked"));
    // A name that is already gone counts as removed.
    EXPECT_EQ(0, XRWCleanupRegistry::removeTree(directory.fd(), "missing"));
    EXPECT_TRUE(scratch.entries().empty());
    EXPECT_EQ((std::set<std::string>{"keep"}), outside.entries());

    if (::geteuid() == 0) {
        return; // root removes entries of any directory it cannot write
    }
    // A directory whose entries the caller may not remove: the rest goes, the error is told.
    ASSERT_EQ(0, ::mkdir(scratch.file("t").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(scratch.file("t/locked").c_str(), 0755));
    writeFile(scratch.file("t/locked/stuck"), "s");
    writeFile(scratch.file("t/free"), "f");
    ASSERT_EQ(0, ::chmod(scratch.file("t/locked").c_str(), 0555));
    // Deleting an entry needs write permission on its directory, and 0555 has none, so "stuck"
    // stays and so do "locked" and "t" above it. Its sibling "free" must still go, whichever of
    // the two is visited first.
    EXPECT_EQ(EACCES, XRWCleanupRegistry::removeTree(directory.fd(), "t"));
    EXPECT_FALSE(exists(scratch.file("t/free")));
    EXPECT_TRUE(exists(scratch.file("t/locked/stuck")));
    ::chmod(scratch.file("t/locked").c_str(), 0755);
}

TEST(CleanupRegistry, ASignalHandlerRemovesTheTemporariesOfAFileAndADirectory) {
    ScratchDirectory scratch;
    writeFile(scratch.file("dst"), "before");
    ChildOutcome outcome = runInChild(
        [&](const std::function<void()>& ready) -> std::string {
            // Zeroed flags leave out SA_NODEFER, so SIGTERM is blocked while its handler runs. The
            // handler is installed in the child and does not touch the test process.
            struct sigaction action = {};
            action.sa_handler = handleFatalSignal;
            ::sigemptyset(&action.sa_mask);
            ::sigaction(SIGTERM, &action, nullptr);
            XRW::XRWReplacementFile::Options options;
            options.m_namedTemporary = true; // a name that a kill would leave
            XRW::XRWReplacementFile file;
            if (file.open(scratch.file("dst"), options) != 0 || file.write("half", 4) != 0) {
                return XRW::getErrorMessage();
            }
            XRW::XRWStagingDirectory staging;
            if (staging.open(scratch.file("tree")) != 0) {
                return XRW::getErrorMessage();
            }
            // Gives the staging directory contents, so that a plain rmdir would not be enough to
            // remove it.
            int fd = ::openat(staging.descriptor(), "inside", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0 || ::mkdirat(staging.descriptor(), "sub", 0755) != 0) {
                return "cannot fill the staging directory";
            }
            ::close(fd);
            // dst, the file's named temporary and the staging directory make 3. Checking before
            // ready() proves that there was something for the handler to remove.
            if (scratch.entries().size() != 3) {
                return "the temporaries are not there";
            }
            ready();
            // Waits up to about 30 seconds for the signal. Both objects stay alive meanwhile, and
            // death by signal runs no destructors, so whatever disappears was removed by the
            // handler.
            for (int i = 0; i < 3000; ++i) {
                ::usleep(10000);
            }
            return "no signal came";
        },
        [](pid_t pid) { ::kill(pid, SIGTERM); });
    EXPECT_EQ(SIGTERM, outcome.signal) << outcome.message;
    EXPECT_EQ((std::set<std::string>{"dst"}), scratch.entries());
    EXPECT_EQ("before", readFile(scratch.file("dst")));
}

TEST(CleanupRegistry, ConcurrentAddForgetAndRemoveAllKeepTheirEntriesApart) {
    ScratchDirectory scratch;
    Directory directory(scratch.path());
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t]() {
            // Each thread has at most one entry at a time, so the four together need four slots.
            // The loop ends early once some add has failed.
            for (int i = 0; i < 2000 && failures.load() == 0; ++i) {
                const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
                int id = XRWCleanupRegistry::add(directory.fd(), name.c_str(),
                                                 XRWCleanupRegistry::Kind::File);
                if (id < 0) {
                    failures.fetch_add(1);
                }
                // The remover may have taken the entry already. Forgetting then gets a stale id
                // and must not drop an entry that another thread has since put into the slot.
                XRWCleanupRegistry::forget(id);
            }
        });
    }
    std::thread remover([&]() {
        while (!stop.load()) {
            XRWCleanupRegistry::removeAll();
            std::this_thread::yield();
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Set after the adding threads are joined, so removeAll competes with them for their whole
    // run.
    stop.store(true);
    remover.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(0, XRWCleanupRegistry::size());
}
