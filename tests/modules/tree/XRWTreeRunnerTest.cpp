// SPDX-License-Identifier: Apache-2.0
// The tree hauls through the xrw-haul runner, typed as a user types them: backup, restore
// and selective restore with their parameters, the runner's exit statuses for a failed
// haul, a usage error and a haul cancelled by SIGTERM.
#include "tests/modules/tree/TreeTestSupport.h"
#include "tests/support/HaulProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using XRWTreeTest::listing;
using XRWTreeTest::names;
using XRWTreeTest::readFile;
using XRWTreeTest::writeFile;

// The runner with the tree module loaded.
std::vector<std::string> haul(std::vector<std::string> arguments) {
    // The module option goes ahead of the arguments, which begin with the runner's subcommand.
    std::vector<std::string> argv = {XRW_HAUL_BINARY, "--module", XRW_TREE_MODULE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

class TreeRunnerTest : public ::testing::Test {
protected:
    // The 3 MiB file makes the data longer than a few small blocks, and the relative link stays
    // valid in a restored copy. Both "etc/hosts" and "hosts" exist so that selectors can tell a
    // nested name from one at the top.
    void SetUp() override {
        source = scratch / "source";
        ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((source + "/etc").c_str(), 0755), 0);
        writeFile(source + "/etc/hosts", "127.0.0.1 localhost\n");
        writeFile(source + "/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
        writeFile(source + "/big", std::string(3 << 20, 'b'));
        ASSERT_EQ(::symlink("etc/hosts", (source + "/hosts").c_str()), 0);
    }

    XRWTreeTest::ScratchDirectory scratch;
    std::string source;
};

TEST_F(TreeRunnerTest, BackupRestoreAndSelectiveRestoreAsTyped) {
    const std::string archive = scratch / "tree.tar.zst";
    auto result = XRWTest::runProcess(haul({"run", "Backup", "tar", "-s", "path=" + source, "-s",
                                            "compression=zstd", "-d", "path=" + archive}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string list;
    // An independent tool reads the archive, so a mistake shared by the module's own writer and
    // reader would still show. The test needs bsdtar on the host.
    ASSERT_EQ(XRWTreeTest::shell("bsdtar -tf " + XRWTreeTest::quote(archive), &list), 0);
    // The order is part of the check: the root first, then names sorted, with a directory ahead of
    // its contents.
    EXPECT_EQ(list, "./\nbig\netc/\netc/hosts\netc/passwd\nhosts\n");

    result = XRWTest::runProcess(
        haul({"run", "Restore", "tar", "-s", "path=" + archive, "-d", "path=" + scratch / "all"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(listing(scratch / "all"), listing(source));

    // "/" binds tighter than "+", so the scratch path is joined before "path=" is put in front.
    // The repeated -d adds a second destination parameter and does not replace the first.
    result =
        XRWTest::runProcess(haul({"run", "SelectiveRestore", "tar", "-s", "path=" + archive, "-d",
                                  "path=" + scratch / "some", "-d", "select=etc/hosts,host?"}));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // "etc" was not selected itself but appears as the parent that etc/hosts needs; etc/passwd and
    // big stay out.
    EXPECT_EQ(names(scratch / "some"), (std::vector<std::string>{"etc", "etc/hosts", "hosts"}));
}

TEST_F(TreeRunnerTest, FailuresHaveTheirStatusAndMessageAndLeaveNothing) {
    const std::string archive = scratch / "tree.tar";
    // The cases need a valid archive, so that each fails for the reason it names and not for a
    // missing input.
    ASSERT_EQ(XRWTest::runProcess(
                  haul({"run", "Backup", "tar", "-s", "path=" + source, "-d", "path=" + archive}))
                  .exitCode,
              0);
    const std::string target = scratch / "target";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        // 1 is for a haul that ran and failed, 2 for parameters that were refused, such as a
        // missing or misspelt key.
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"unmatched selector",
         {"run", "SelectiveRestore", "tar", "-s", "path=" + archive, "-d", "path=" + target, "-d",
          "select=etc,nope"},
         1,
         "nothing in the archive matches 'nope'"},
        {"selective restore without select",
         {"run", "SelectiveRestore", "tar", "-s", "path=" + archive, "-d", "path=" + target},
         2,
         "missing required parameter 'select'"},
        {"unknown key",
         {"run", "Restore", "tar", "-s", "path=" + archive, "-d", "path=" + target, "-d",
          "inplace=yes"},
         2,
         "unknown parameter 'inplace' (did you mean 'in-place'?)"},
        {"not an archive",
         {"run", "Restore", "tar", "-s", "path=" + source + "/etc/hosts", "-d", "path=" + target},
         1,
         "cannot read the archive"},
        {"existing target",
         {"run", "Restore", "tar", "-s", "path=" + archive, "-d", "path=" + source},
         1,
         "exists"},
    };
    // The cases share one target path, which works because none of them may create it. The
    // snapshot includes the archive and the source tree.
    const std::vector<std::string> before = names(scratch.path());
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto result = XRWTest::runProcess(haul(item.arguments));
        EXPECT_EQ(result.exitCode, item.status) << result.err;
        EXPECT_NE(result.err.find(item.message), std::string::npos) << result.err;
        EXPECT_EQ(names(scratch.path()), before);
    }
}

// A restore whose archive comes from a FIFO that never ends: SIGTERM cancels it, and
// neither the target nor a staging directory is left.
TEST_F(TreeRunnerTest, SigtermCancelsARestoreAndLeavesNothing) {
    const std::string fifo = scratch / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening for both reading and writing does not wait for another process on Linux. While this
    // descriptor stays open the runner's reads meet no end of file, so they block. Close-on-exec
    // keeps the descriptor out of the runner.
    const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // The FIFO already exists here, so it is among the names expected afterwards.
    const std::vector<std::string> before = names(scratch.path());
    XRWTest::ProcessOptions options;
    options.onStart = [](pid_t pid) {
        // The delay lets the runner load the module and get as far as waiting for the archive; a
        // signal sent at once could arrive before it is ready to handle it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(pid, SIGTERM);
    };
    const auto result = XRWTest::runProcess(
        haul({"run", "Restore", "tar", "-s", "path=" + fifo, "-d", "path=" + scratch / "target"}),
        options);
    ::close(writer);
    // Cancellation has a status of its own, apart from the 1 and 2 of the failures above. Getting
    // it shows that the runner ended in an orderly way and was not simply killed by the signal.
    EXPECT_EQ(result.exitCode, 4) << result.err;
    EXPECT_EQ(names(scratch.path()), before);
}

// A restore stops reading its source after the end of the archive (and, compressed, the end
// of the member holding it): a source that never ends (/dev/zero, a pipe whose writer keeps
// it open, more bytes after the archive) does not hold it, and the run succeeds.
TEST_F(TreeRunnerTest, RestoreStopsReadingAfterTheEndOfTheArchive) {
    const std::string archive = scratch / "tree.tar";
    ASSERT_EQ(XRWTest::runProcess(haul({"run", "Backup", "tar", "-s", "path=" + source + "/etc",
                                        "-d", "path=" + archive}))
                  .exitCode,
              0);
    const std::string plain = readFile(archive);
    std::string gzipped;
    ASSERT_EQ(XRWTreeTest::shell("gzip -c < " + XRWTreeTest::quote(archive), &gzipped), 0);
    struct Case {
        const char* name;
        std::string path; // the source, or empty: a FIFO fed `fed` and held open
        std::string fed;
        std::vector<std::string> names; // restored
    };
    const std::vector<std::string> etc = {"hosts", "passwd"};
    const Case cases[] = {
        {"/dev/zero, an archive of nothing but its end", "/dev/zero", "", {}},
        {"a pipe held open after the archive", "", plain, etc},
        {"a pipe held open after a gzip archive", "", gzipped, etc},
        {"more bytes after the archive, then a pipe held open", "", plain + std::string(20000, 'x'),
         etc},
    };
    int index = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        std::string path = item.path;
        int writer = -1;
        if (path.empty()) {
            path = scratch / ("fifo-" + std::to_string(index));
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            writer = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            ASSERT_LT(item.fed.size(), 65536u) << "must fit in the pipe";
            ASSERT_EQ(::write(writer, item.fed.data(), item.fed.size()),
                      static_cast<ssize_t>(item.fed.size()));
        }
        const std::string target = scratch / ("target-" + std::to_string(index++));
        // Bounded, so that a restore that waits for the end of its source fails the test
        // instead of hanging it.
        std::vector<std::string> argv = {"/usr/bin/timeout", "30"};
        for (auto& argument :
             haul({"run", "Restore", "tar", "-s", "path=" + path, "-d", "path=" + target})) {
            argv.push_back(argument);
        }
        const auto result = XRWTest::runProcess(argv);
        if (writer >= 0) {
            ::close(writer);
        }
        EXPECT_EQ(result.exitCode, 0) << (result.exitCode == 124 ? "still reading" : result.err);
        EXPECT_EQ(names(target), item.names);
    }
}

// A haul that completed with warnings prints each on standard error and exits with its own
// status (6), in text and in JSON; one without exits 0 and prints none.
TEST_F(TreeRunnerTest, WarningsArePrintedAndHaveTheirOwnStatus) {
    const std::string plain = scratch / "plain.tar";
    ASSERT_EQ(XRWTest::runProcess(haul({"run", "Backup", "tar", "-s", "path=" + source + "/etc",
                                        "-d", "path=" + plain}))
                  .exitCode,
              0);
    const std::string setId = scratch / "set-id.tar";
    writeFile(setId, XRWTreeTest::archiveOf({{XRWTreeTest::Entry::File, "tool", "x", 04755}}));
    const std::string withSocket = scratch / "with-socket";
    ASSERT_EQ(::mkdir(withSocket.c_str(), 0755), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = withSocket + "/control";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(listener);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string warning; // on standard error, or none at all when empty
    };
    const Case cases[] = {
        {"a clean restore",
         {"run", "Restore", "tar", "-s", "path=" + plain, "-d", "path=" + scratch / "clean"},
         0,
         ""},
        {"set-ID bits left out",
         {"run", "Restore", "tar", "-s", "path=" + setId, "-d", "path=" + scratch / "set-id"},
         6,
         "xrw-haul: warning: entry 'tool': set-user-ID and set-group-ID bits not restored\n"},
        {"a socket left out",
         {"run", "Backup", "tar", "-s", "path=" + withSocket, "-d", "path=" + scratch / "s.tar"},
         6,
         "xrw-haul: warning: 'control': a socket; not archived\n"},
        {"a socket left out, in JSON",
         {"--json", "run", "Backup", "tar", "-s", "path=" + withSocket, "-d",
          "path=" + scratch / "j.tar"},
         6,
         "xrw-haul: warning: 'control': a socket; not archived\n"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto result = XRWTest::runProcess(haul(item.arguments));
        EXPECT_EQ(result.exitCode, item.status) << result.err;
        if (item.warning.empty()) {
            EXPECT_EQ(result.err.find("warning"), std::string::npos) << result.err;
        } else {
            EXPECT_NE(result.err.find(item.warning), std::string::npos) << result.err;
        }
        if (item.arguments.front() == "--json") {
            EXPECT_NE(result.out.find("\"result\":\"warnings\",\"status\":6"), std::string::npos)
                << result.out;
        }
    }
}

// A backup by a user who cannot read some of the tree archives the rest, names what it left
// out, and exits with the status of a haul with warnings instead of failing as a whole.
TEST_F(TreeRunnerTest, BackupArchivesTheRestOfWhatItCannotRead) {
    // The unprivileged user (nobody, when this runs as root) reaches the scratch directory.
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
    const std::string tree = scratch / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    writeFile(tree + "/readable", "ok\n");
    writeFile(tree + "/secret", "no\n");
    ASSERT_EQ(::chmod((tree + "/secret").c_str(), 0), 0);
    ASSERT_EQ(::mkdir((tree + "/closed").c_str(), 0), 0);
    ASSERT_EQ(::mkdir((tree + "/open").c_str(), 0755), 0);
    writeFile(tree + "/open/inside", "ok\n");
    const std::string out = scratch / "out";
    ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
    XRWTest::ProcessOptions options;
    options.dropPrivileges = ::geteuid() == 0;
    const auto result = XRWTest::runProcess(
        haul({"run", "Backup", "tar", "-s", "path=" + tree, "-d", "path=" + out + "/tree.tar"}),
        options);
    ASSERT_EQ(result.exitCode, 6) << result.err;
    EXPECT_NE(result.err.find("warning: 'secret': cannot open: Permission denied; not archived"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("warning: 'closed': cannot open the directory: Permission denied"),
              std::string::npos)
        << result.err;
    std::string list;
    ASSERT_EQ(XRWTreeTest::shell("tar -tf " + XRWTreeTest::quote(out + "/tree.tar"), &list), 0);
    EXPECT_EQ(list, "./\nopen/\nopen/inside\nreadable\n");
}

// A restore ended by a fatal signal (one the runner does not turn into a cancel) leaves
// nothing of what it restored: the staging directory goes, and a target filled in place is
// emptied again.
TEST_F(TreeRunnerTest, FatalSignalLeavesNothingOfARestore) {
    // The first entries of an archive, and no end: the restore waits for more.
    std::vector<XRWTreeTest::Entry> entries = {{XRWTreeTest::Entry::Directory, "d"},
                                               {XRWTreeTest::Entry::File, "d/f", "data"}};
    const std::string whole = XRWTreeTest::archiveOf(entries);
    const std::string partial = whole.substr(0, whole.size() - 1024);
    struct Case {
        const char* name;
        bool inPlace;
    };
    const Case cases[] = {{"staged", false}, {"in place", true}};
    int index = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string fifo = scratch / ("fifo-" + std::to_string(index));
        const std::string target = scratch / ("target-" + std::to_string(index++));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, partial.data(), partial.size()),
                  static_cast<ssize_t>(partial.size()));
        if (item.inPlace) {
            ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
        }
        const std::vector<std::string> before = names(scratch.path());
        bool restoredSome = false;
        XRWTest::ProcessOptions options;
        options.onStart = [&](pid_t pid) {
            // Until the file is there, in the target or the staging directory.
            for (int i = 0; i < 1000 && !restoredSome; ++i) {
                for (const auto& name : names(scratch.path())) {
                    restoredSome = restoredSome || name.find("/d/f") != std::string::npos;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::kill(pid, SIGUSR1);
        };
        std::vector<std::string> arguments = {"run",          "Restore", "tar",           "-s",
                                              "path=" + fifo, "-d",      "path=" + target};
        if (item.inPlace) {
            arguments.insert(arguments.end(), {"-d", "in-place=yes"});
        }
        const auto result = XRWTest::runProcess(haul(arguments), options);
        ::close(writer);
        EXPECT_TRUE(restoredSome) << "the restore never got to the file";
        EXPECT_EQ(result.signal, SIGUSR1) << result.err;
        EXPECT_EQ(names(scratch.path()), before);
    }
}

} // namespace
