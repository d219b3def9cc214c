// SPDX-License-Identifier: Apache-2.0
// The xrw-haul runner, driven through the real binary: copies, streams, failures that must
// leave the destination as it was, usage errors, listing, progress and logging.
#include "tests/support/HaulProcess.h"
#include "tests/tools/xrw-haul/RunnerCommand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace XRWTest;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::Not;

// The list test and the --haul test pass this path to --module; the names it adds there are
// test-haul, test-source and test-sink.
const std::string testModule = XRW_TEST_MODULE;

// What a failed haul must leave behind: the directory as it was, and no output but the
// error on standard error.
void expectFailedHaul(const ProcessResult& result, const ScratchDirectory& dir,
                      const std::set<std::string>& entriesBefore, const std::string& errorPart) {
    // Status 1 means a haul that started and failed. The tests below expect 2 for usage errors and
    // 4 for a cancelled haul, so the exact value matters here.
    EXPECT_EQ(1, result.exitCode) << result.err;
    EXPECT_EQ("", result.out);
    EXPECT_THAT(result.err, HasSubstr("xrw-haul: copy failed: " + errorPart));
    // Only names are compared, so entriesBefore must be taken after the test has set up its files
    // and before the runner starts. A caller with an existing destination has to check its content
    // and mode itself.
    EXPECT_EQ(entriesBefore, dir.entries()) << "a temporary file was left, or a file was created";
}

TEST(XRWHaulRunnerCopy, CopiesEverySizeExactlyWithNewFileModeAndNoTemporaryLeft) {
    struct Case {
        std::size_t size;
        bool verify;
    };
    // 262144 is 256 KiB and 262145 adds a single byte, so a copy that works in power-of-two blocks
    // also has to deal with a short tail. The largest verified size ends 7 bytes past 40 MiB for
    // the same reason, and size 0 must still create a destination.
    const Case cases[] = {
        {0, false},         {0, true},
        {1, false},         {1, true},
        {262144, false},    {262144, true},
        {262145, false},    {262145, true},
        {40u << 20, false}, {(40u << 20) + 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + (c.verify ? " --verify" : ""));
        ScratchDirectory dir;
        // Room for the source and its copy, plus 8 MiB to spare: the 40 MiB case asks for 88 MiB.
        XRW_SKIP_UNLESS_SPACE(dir, 2 * c.size + (8u << 20));
        const std::string content = patternBytes(c.size, static_cast<unsigned>(c.size));
        writeFile(dir.file("src"), content);
        std::vector<std::string> arguments = {"copy", dir.file("src"), dir.file("dst")};
        if (c.verify) {
            // Inserting after the first element gives "copy --verify SRC DST".
            arguments.insert(arguments.begin() + 1, "--verify");
        }
        ProcessOptions options;
        // A new file asks for mode 0666, and 0666 with the bits of 027 cleared is 0640, the mode
        // expected below. Setting the umask here keeps that result independent of the one the
        // tests are run with.
        options.umask = 027;
        ProcessResult result = runProcess(haul(arguments), options);
        ASSERT_EQ(0, result.exitCode) << result.err;
        EXPECT_EQ("", result.err);
        EXPECT_THAT(result.out, HasSubstr("copied " + std::to_string(c.size) + " bytes in"));
        // Both arms of the conditional below need one common type, so the substring matcher and
        // its negation are each converted to Matcher<const std::string&>.
        const Matcher<const std::string&> verified = HasSubstr("SHA-256 verified");
        EXPECT_THAT(result.out, c.verify ? verified : Matcher<const std::string&>(Not(verified)));
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 40 MiB of data, which
        // EXPECT_EQ would try to do.
        EXPECT_TRUE(readFile(dir.file("dst")) == content);
        EXPECT_EQ(0640, permissions(dir.file("dst")));
        EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
    }
}

TEST(XRWHaulRunnerCopy, ReplacingAFileKeepsItsPermissionsAndReplacesItsContent) {
    ScratchDirectory dir;
    const std::string content = patternBytes(300000, 3);
    writeFile(dir.file("src"), content, 0644);
    // The two modes differ on purpose: 0600 after the copy cannot have come from the source, which
    // has 0644.
    writeFile(dir.file("dst"), "old content that is longer than nothing", 0600);
    ProcessResult result = runProcess(haul({"copy", dir.file("src"), dir.file("dst")}));
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_TRUE(readFile(dir.file("dst")) == content);
    EXPECT_EQ(0600, permissions(dir.file("dst")));
    EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
}

TEST(XRWHaulRunnerCopy, SpecialDestinationsAreWrittenInPlaceNotReplaced) {
    // A directory receives the source's name; a symbolic link keeps pointing at the file it
    // names, which gets the new content; a FIFO stays a FIFO and its reader gets the bytes.
    ScratchDirectory dir;
    const std::string content = patternBytes(700000, 5);
    writeFile(dir.file("src"), content);

    ASSERT_EQ(0, ::mkdir(dir.file("into").c_str(), 0755));
    ProcessResult intoDirectory = runProcess(haul({"copy", dir.file("src"), dir.file("into")}));
    ASSERT_EQ(0, intoDirectory.exitCode) << intoDirectory.err;
    EXPECT_TRUE(readFile(dir.file("into/src")) == content);

    writeFile(dir.file("target"), "old");
    // The link's text is relative, so it resolves to the file named target in the link's own
    // directory.
    ASSERT_EQ(0, ::symlink("target", dir.file("link").c_str()));
    ProcessResult throughLink = runProcess(haul({"copy", dir.file("src"), dir.file("link")}));
    ASSERT_EQ(0, throughLink.exitCode) << throughLink.err;
    struct stat status;
    // lstat describes the link itself; stat would follow it and report a regular file even if the
    // link were still there.
    ASSERT_EQ(0, ::lstat(dir.file("link").c_str(), &status));
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_TRUE(readFile(dir.file("target")) == content);

    ASSERT_EQ(0, ::mkfifo(dir.file("fifo").c_str(), 0644));
    // The test holds both sides open: reads block until the runner's data comes, and end of
    // stream arrives once the runner and the test's own writer are done, even if the
    // runner wrongly replaced the FIFO and never wrote into it.
    int readSide = ::open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, readSide);
    // The order of the two opens matters. A non-blocking open for reading succeeds with no writer
    // present, but a non-blocking open for writing fails with ENXIO until a reader exists.
    // O_CLOEXEC keeps both descriptors from staying open in the runner.
    int keepOpen = ::open(dir.file("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_LE(0, keepOpen);
    ::fcntl(readSide, F_SETFL, 0);
    std::string received;
    // The content is 700000 bytes, far more than the 65536 a Linux FIFO holds by default. Without
    // a thread draining it, the runner would block in write and runProcess would never return.
    std::thread reader([&] {
        char block[65536];
        ssize_t got;
        // The flags were reset to 0 above, so this read waits. Left non-blocking, a read made
        // before the first data would return -1 with EAGAIN and end the loop with nothing
        // received.
        while ((got = ::read(readSide, block, sizeof block)) > 0) {
            received.append(block, static_cast<std::size_t>(got));
        }
    });
    ProcessResult intoFifo = runProcess(haul({"copy", dir.file("src"), dir.file("fifo")}));
    ::close(keepOpen);
    // The join must follow the close of keepOpen: a FIFO reports end of file only when no writer
    // is left, so the other order would hang. The main thread may look at received only after the
    // join.
    reader.join();
    ::close(readSide);
    // The exit code is asserted only now because an ASSERT returns from the test at once, and
    // destroying a thread that is still joinable ends the whole test program.
    ASSERT_EQ(0, intoFifo.exitCode) << intoFifo.err;
    ASSERT_EQ(0, ::lstat(dir.file("fifo").c_str(), &status));
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_TRUE(received == content);

    // One listing covers all three copies: a temporary file left by any of them in this directory
    // would show up as an extra name.
    EXPECT_EQ((std::set<std::string>{"fifo", "into", "link", "src", "target"}), dir.entries());
}

TEST(XRWHaulRunnerStreams, StandardStreamsCarryTheDataAndNothingElse) {
    struct Case {
        const char* name;
        bool sourceIsStdin;
        // Looked at only when sourceIsStdin is true; it chooses between a pipe fed from memory and
        // the source file opened as standard input.
        bool stdinIsPipe;
        bool destinationIsStdout;
    };
    const Case cases[] = {
        {"pipe to file", true, true, false},
        {"regular file on stdin to file", true, false, false},
        {"file to stdout", false, false, true},
        {"pipe to stdout", true, true, true},
    };
    const std::string content = patternBytes((3u << 20) + 11, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        writeFile(dir.file("src"), content);
        ProcessOptions options;
        if (c.sourceIsStdin && c.stdinIsPipe) {
            options.stdinFromPipe = true;
            options.stdinData = content;
        } else if (c.sourceIsStdin) {
            options.stdinFile = dir.file("src");
        }
        // The same "-" stands for standard input as the first operand and for standard output as
        // the second.
        const std::string source = c.sourceIsStdin ? "-" : dir.file("src");
        const std::string destination = c.destinationIsStdout ? "-" : dir.file("dst");
        // Standard output cannot be read back, so it is never verified.
        std::vector<std::string> arguments = {"copy", source, destination};
        if (!c.destinationIsStdout) {
            arguments.insert(arguments.begin() + 1, "--verify");
        }
        ProcessResult result = runProcess(haul(arguments), options);
        ASSERT_EQ(0, result.exitCode) << result.err;
        const std::string summary = "copied " + std::to_string(content.size()) + " bytes";
        // The summary goes to whichever stream does not carry data. With "-" as destination it
        // moves to standard error, so standard output must equal the content byte for byte;
        // otherwise it is on standard output and standard error stays empty.
        if (c.destinationIsStdout) {
            EXPECT_TRUE(result.out == content)
                << "standard output holds more or less than the data";
            EXPECT_THAT(result.err, HasSubstr(summary));
        } else {
            EXPECT_TRUE(readFile(dir.file("dst")) == content);
            EXPECT_THAT(result.out, HasSubstr(summary));
            EXPECT_EQ("", result.err);
        }
    }
}

TEST(XRWHaulRunnerFailure, FailedHaulLeavesAnExistingDestinationUntouched) {
    struct Case {
        const char* name;
        std::size_t sourceSize; // 0: no source file
        bool sourceIsDirectory;
        // In the last case the limit is 1 MiB for an 8 MiB source, so writing fails with EFBIG,
        // "File too large", after part of the data is out. Passing the limit also raises SIGXFSZ,
        // which ends a process by default, so the expected message and status 1 depend on the
        // runner not being left with that default action.
        rlim_t fileSizeLimit;
        const char* error; // after "copy failed: ", with SRC and DST filled in
    };
    const Case cases[] = {
        {"missing source", 0, false, RLIM_INFINITY, "cannot open 'SRC': No such file or directory"},
        {"source is a directory", 0, true, RLIM_INFINITY, "cannot read 'SRC': Is a directory"},
        {"destination write fails part-way", 8u << 20, false, 1u << 20,
         "cannot write 'DST': File too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        const std::string source = dir.file("src");
        const std::string destination = dir.file("dst");
        if (c.sourceIsDirectory) {
            ASSERT_EQ(0, ::mkdir(source.c_str(), 0755));
        } else if (c.sourceSize > 0) {
            // With size 0 and no directory wanted neither branch runs, which is how the missing
            // source comes about.
            writeFile(source, patternBytes(c.sourceSize));
        }
        const std::string old = "the destination's old content\n";
        writeFile(destination, old, 0640);
        // Taken after the destination is written: {"dst"} for the missing source, {"dst", "src"}
        // for the other two cases.
        const std::set<std::string> before = dir.entries();
        ProcessOptions options;
        options.fileSizeLimit = c.fileSizeLimit;
        ProcessResult result = runProcess(haul({"copy", "--verify", source, destination}), options);
        std::string error = c.error;
        // Each error names one path, and only the case with source data fails on the destination.
        // There DST is replaced, in the others SRC, so "cannot open 'SRC'" becomes "cannot open
        // '<dir>/src'". A new case must contain the placeholder that its sourceSize selects, or
        // find returns npos and replace throws std::out_of_range.
        error.replace(error.find(c.sourceSize > 0 ? "DST" : "SRC"), 3,
                      c.sourceSize > 0 ? destination : source);
        expectFailedHaul(result, dir, before, error);
        EXPECT_EQ(old, readFile(destination));
        EXPECT_EQ(0640, permissions(destination));
    }
}

TEST(XRWHaulRunnerFailure, RunnerEndedBySignalMidCopyRemovesItsTemporaryFile) {
    // The source is a FIFO that the test keeps open, so the copy is in progress (its
    // temporary file exists and holds data) when the signal comes. SIGTERM and SIGINT
    // cancel the haul (status 4); SIGUSR2 ends the process by itself.
    for (int number : {SIGTERM, SIGINT, SIGUSR2}) {
        SCOPED_TRACE(number);
        ScratchDirectory dir;
        ASSERT_EQ(0, ::mkfifo(dir.file("src").c_str(), 0644));
        // Opening a FIFO with O_RDWR does not wait for a peer on Linux. It also leaves a writer in
        // place for as long as feed is open, so the runner takes in the chunk and then waits for
        // more instead of seeing end of file.
        int feed = ::open(dir.file("src").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_LE(0, feed);
        const std::string chunk = patternBytes(60000); // fits in the FIFO before anyone reads
        ASSERT_EQ(static_cast<ssize_t>(chunk.size()), ::write(feed, chunk.data(), chunk.size()));
        writeFile(dir.file("dst"), "old");
        // Set by the onStart callback and polled by the main thread while the copy runs, hence
        // atomic. 0 means that the runner has not started yet.
        std::atomic<pid_t> child{0};
        ProcessOptions options;
        options.onStart = [&](pid_t pid) { child = pid; };
        ProcessResult result;
        // runProcess returns only when the runner has ended, so it needs its own thread while this
        // one watches for the temporary file and sends the signal.
        std::thread copy([&] {
            result = runProcess(haul({"copy", dir.file("src"), dir.file("dst")}), options);
        });
        // The temporary is a hidden name in the directory, or an unnamed file that only the
        // runner's descriptor reaches (its link reads "DIR/#INODE (deleted)").
        bool inProgress = false;
        // At most 1000 rounds with a pause of 10 ms each, so a copy that never gets going is given
        // up after some ten seconds.
        for (int wait = 0; wait < 1000 && !inProgress; ++wait) {
            std::vector<std::string> candidates;
            for (const std::string& name : dir.entries()) {
                // rfind with start position 0 can match only at the beginning, so this tests for a
                // prefix.
                if (name.rfind(".dst.xrw-", 0) == 0) {
                    candidates.push_back(dir.file(name));
                }
            }
            const std::string fds = "/proc/" + std::to_string(child.load()) + "/fd";
            // Until the child's pid is known there is no descriptor directory to look in, so an
            // empty set stands in for the listing.
            for (const std::string& fd :
                 child.load() ? ScratchDirectory::entriesOf(fds) : std::set<std::string>()) {
                char target[4096];
                // readlink does not terminate its result, so the string below is built from the
                // returned length. A descriptor closed since the listing gives -1 and is skipped.
                ssize_t length = ::readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
                if (length > 0 && std::string(target, static_cast<std::size_t>(length))
                                          .rfind(dir.path() + "/#", 0) == 0) {
                    candidates.push_back(fds + "/" + fd);
                }
            }
            for (const std::string& candidate : candidates) {
                struct stat status;
                // stat on a /proc descriptor link reaches the open file even when it has no name.
                // Waiting for exactly 60000 bytes means the whole chunk has been written and the
                // runner can only be waiting for more input, so the signal arrives in the middle
                // of the copy.
                inProgress = inProgress || (::stat(candidate.c_str(), &status) == 0 &&
                                            status.st_size == static_cast<off_t>(chunk.size()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A pid of 0 must not reach kill, which would then signal the test's own process group.
        ASSERT_NE(0, child.load());
        // This is an EXPECT so that the test goes on when it fails: the runner still has to be
        // signalled and the thread joined.
        EXPECT_TRUE(inProgress) << "the copy never got under way";
        ::kill(child.load(), number);
        // feed stays open until the join, so the runner cannot finish by reaching end of file and
        // must have been stopped by the signal. result is written by the other thread and may be
        // read only from here on.
        copy.join();
        ::close(feed);
        // A process killed by a signal has no exit status of its own, so the signal number is
        // checked here. For SIGTERM and SIGINT the runner must exit normally with 4, and the
        // signal field must be 0.
        if (number == SIGUSR2) {
            EXPECT_EQ(number, result.signal) << result.err;
        } else {
            EXPECT_EQ(0, result.signal);
            EXPECT_EQ(4, result.exitCode) << result.err;
        }
        EXPECT_EQ("old", readFile(dir.file("dst")));
        EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
    }
}

TEST(XRWHaulRunnerFailure, FullDeviceIsReportedAsDiskFull) {
    ScratchDirectory dir;
    writeFile(dir.file("src"), patternBytes(5u << 20));
    // On Linux every write to /dev/full fails with ENOSPC, which gives the disk-full error without
    // filling a real file system.
    ProcessResult result = runProcess(haul({"copy", dir.file("src"), "/dev/full"}));
    // The destination lies outside the scratch directory, so the source must remain its only
    // entry.
    expectFailedHaul(result, dir, {"src"}, "cannot write '/dev/full': No space left on device");
}

// The runner and the shared libraries it needs, copied into `dir`/bin with modes that let
// anyone run them, so that a child running as nobody can exec it wherever the build tree is
// (a clone under a directory only root may enter, a build made with umask 077). The child
// finds the libraries through LD_LIBRARY_PATH=bin, relative to its working directory `dir`.
// Returns the copy's path relative to `dir`.
std::string runnerCopyIn(const ScratchDirectory& dir) {
    namespace fs = std::filesystem;
    const fs::path bin = fs::path(dir.path()) / "bin";
    fs::create_directory(bin);
    // The mode given at creation is reduced by the umask, so it is set again explicitly; with
    // umask 077 nobody could not enter bin otherwise.
    fs::permissions(bin, fs::perms(0755));
    std::vector<std::string> files = {runner};
    // The libraries come as one string of paths separated by '|', which getline splits below.
    std::istringstream libraries(XRW_RUNNER_LIBRARIES);
    for (std::string library; std::getline(libraries, library, '|');) {
        files.push_back(library);
    }
    for (const std::string& file : files) {
        // File names are kept because the dynamic loader looks a library up by name in the
        // directories of LD_LIBRARY_PATH.
        const fs::path copy = bin / fs::path(file).filename();
        // overwrite_existing lets two listed paths share a file name; without it the second copy
        // would throw.
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
        // copy_file carries over the permission bits of the original, which may shut out other
        // users, so they are replaced after the copy.
        fs::permissions(copy, fs::perms(0755));
    }
    return "bin/" + fs::path(runner).filename().string();
}

// A child that cannot be started says why on its standard error instead of exiting silently,
// so that a test failing on it names the cause.
TEST(XRWHaulRunnerFailure, ChildThatCannotStartSaysWhy) {
    ScratchDirectory dir;
    writeFile(dir.file("not-executable"), "#!/bin/sh\n", 0644);
    struct Case {
        const char* name;
        std::string program;
        std::string workingDirectory;
        const char* error;
    };
    const Case cases[] = {
        {"missing program", dir.file("missing"), "",
         "runProcess: cannot exec <dir>/missing: No such file or directory"},
        {"program without execute permission", dir.file("not-executable"), "",
         "runProcess: cannot exec <dir>/not-executable: Permission denied"},
        {"missing working directory", runner, dir.file("gone"),
         "runProcess: cannot enter <dir>/gone: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.workingDirectory = c.workingDirectory;
        ProcessResult result = runProcess({c.program, "--version"}, options);
        // 127 is the status shells use for a command that cannot be found. Here it covers all
        // three ways of failing to start, so the message is what tells them apart.
        EXPECT_EQ(127, result.exitCode);
        std::string error = c.error;
        // 5 is the length of the "<dir>" placeholder; the real path is known only at run time.
        error.replace(error.find("<dir>"), 5, dir.path());
        // The whole of standard error is compared, so any further output from the child would fail
        // the test.
        EXPECT_EQ(error + "\n", result.err);
    }
}

TEST(XRWHaulRunnerFailure, UnwritableDestinationDirectoryCreatesNothing) {
    ScratchDirectory dir;
    writeFile(dir.file("src"), patternBytes(1000));
    ASSERT_EQ(0, ::mkdir(dir.file("locked").c_str(), 0755));
    ASSERT_EQ(0, ::chmod(dir.file("locked").c_str(), 0755));
    writeFile(dir.file("locked/dst"), "old");
    // Mode 0555 lets anyone list and enter the directory but gives nobody write permission. The
    // old dst has to be in place before this, since an ordinary user could not create it
    // afterwards.
    ASSERT_EQ(0, ::chmod(dir.file("locked").c_str(), 0555));
    // Run as nobody from inside the scratch directory, with relative paths, so that the
    // directories above it (which may be closed to nobody: $TMPDIR, the build tree) play no
    // part: only the locked directory's own permissions refuse the write.
    const std::string copy = runnerCopyIn(dir);
    ProcessOptions options;
    // Root is not held back by permission bits, so a test run as root would see both copies
    // succeed without this.
    options.dropPrivileges = true;
    options.workingDirectory = dir.path();
    options.environment = {"LD_LIBRARY_PATH=bin"};
    // "new" does not exist in the locked directory and "dst" does. The two are refused at
    // different steps and so have different messages.
    for (const char* name : {"new", "dst"}) {
        SCOPED_TRACE(name);
        const std::string destination = std::string("locked/") + name;
        ProcessResult result = runProcess({copy, "copy", "src", destination}, options);
        EXPECT_EQ(1, result.exitCode) << result.err;
        // A new file cannot be made in the directory; an existing one that the caller may not
        // write is refused as cp refuses it, before any temporary is tried.
        const std::string expected =
            std::string(name) == "new"
                ? "cannot create a temporary file in 'locked' for '" + destination +
                      "': Permission denied"
                : "cannot open '" + destination + "' for writing: Permission denied";
        EXPECT_THAT(result.err, HasSubstr(expected));
    }
    // Entries can be removed only from a directory that its user may write, so the mode is
    // restored before the scratch directory goes away.
    ASSERT_EQ(0, ::chmod(dir.file("locked").c_str(), 0755));
    EXPECT_EQ(std::set<std::string>{"dst"}, ScratchDirectory::entriesOf(dir.file("locked")));
    EXPECT_EQ("old", readFile(dir.file("locked/dst")));
}

TEST(XRWHaulRunnerUsage, UsageErrorsExitWithTwoAndTouchNothing) {
    ScratchDirectory dir;
    writeFile(dir.file("src"), "data");
    writeFile(dir.file("bad.conf"), "# comment\nthis line has no equals sign\n");
    const std::string src = dir.file("src");
    const std::string dst = dir.file("dst");
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // Each error is a fragment looked for in standard error. Options appear before and after the
    // command, so both positions are covered, and several cases have a usable source and
    // destination, so only the usage error can keep the copy from running.
    const Case cases[] = {
        {{}, "no command given"},
        {{"bogus"}, "unknown command 'bogus'"},
        {{"copy"}, "copy takes two operands"},
        {{"copy", src}, "copy takes two operands"},
        {{"copy", src, dst, "extra"}, "copy takes two operands"},
        {{"--bogus", "list"}, "unrecognised option '--bogus'"},
        {{"list", "extra"}, "list takes no operands"},
        {{"list", "--verify"}, "apply to hauls only"},
        {{"copy", src, dst, "--haul"}, "the required argument for option '--haul' is missing"},
        {{"copy", "--haul", "no-such-haul", src, dst},
         "no File haul control is registered under the name 'no-such-haul'"},
        {{"list", "--progress"}, "apply to hauls only"},
        {{"--progress=xml", "copy", src, dst}, "--progress takes no value or '=json'"},
        {{"--config", dir.file("no-such.conf"), "copy", src, dst}, "cannot load the configuration"},
        {{"--config", dir.file("bad.conf"), "copy", src, dst}, "line 2"},
    };
    for (const Case& c : cases) {
        std::ostringstream trace;
        for (const std::string& argument : c.arguments) {
            trace << argument << ' ';
        }
        SCOPED_TRACE(trace.str());
        ProcessResult result = runProcess(haul(c.arguments));
        EXPECT_EQ(2, result.exitCode) << result.err;
        EXPECT_EQ("", result.out);
        EXPECT_THAT(result.err, HasSubstr(c.error));
        EXPECT_THAT(result.err, HasSubstr("Try 'xrw-haul --help'"));
        // dst is missing from this set, so even a command line with two good operands must be
        // refused before any destination is created.
        EXPECT_EQ((std::set<std::string>{"bad.conf", "src"}), dir.entries());
    }
}

TEST(XRWHaulRunnerUsage, HelpAndVersionPrintToStandardOutput) {
    ProcessResult help = runProcess(haul({"--help"}));
    EXPECT_EQ(0, help.exitCode);
    // Position 0 means that the help text starts with the usage line; a warning printed before it
    // would fail the test.
    EXPECT_EQ(0u,
              help.out.find(
                  "Usage: xrw-haul [OPTIONS] copy [--verify] [--haul NAME] [EID:]SRC [EID:]DST"))
        << help.out;
    for (const char* option :
         {"--module", "--config", "--verify", "--quiet", "--haul", "--verbose", "--version"}) {
        EXPECT_THAT(help.out, HasSubstr(option)) << option;
    }
    ProcessResult version = runProcess(haul({"--version"}));
    EXPECT_EQ(0, version.exitCode);
    EXPECT_EQ("xrw-haul " XRW_HAUL_VERSION "\n", version.out);
}

// The registries of `list`, as registry title -> names: a title line "Kind Role:", then one
// indented line per creator whose first word is its name (" (agent)" follows an agent's).
std::vector<std::pair<std::string, std::string>> listing(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // A line without the two-space indent is a title. Its text up to the colon opens a new row
        // with no names yet; "File Control:" becomes "File Control".
        if (line.rfind("  ", 0) != 0) {
            rows.emplace_back(line.substr(0, line.find(':')), "");
            continue;
        }
        // An indented line before the first title belongs to no registry and is dropped, which
        // also keeps rows.back() from being called on an empty vector.
        if (rows.empty()) {
            continue;
        }
        // The name runs from column 2 to the next space. In "  local x" that space is at 7, so 7 -
        // 2 = 5 characters give "local". With no further space the count becomes huge and substr
        // stops at the end of the line.
        std::string name = line.substr(2, line.find(' ', 2) - 2);
        if (line.find(" (agent)") != std::string::npos) {
            name += " (agent)";
        }
        std::string& names = rows.back().second;
        // Names of one registry are joined with single spaces in the order printed, so two
        // creators read "local test-haul".
        names += (names.empty() ? "" : " ") + name;
    }
    return rows;
}

TEST(XRWHaulRunnerList, ListsTheTwentyFourRegistriesAndAModulesNamesOnlyWhereRegistered) {
    // Eight kinds times three roles give the 24 rows. Rows are compared by position, so the order
    // of both arrays is the order in which the runner must print its registries.
    const char* const kinds[] = {"Backup",     "Restore",    "SelectiveRestore",
                                 "MigrateV2P", "MigrateP2V", "MigrateV2V",
                                 "File",       "PkgMMigrate"};
    const char* const roles[] = {"Control", "Serializer", "Deserializer"};
    struct Case {
        bool withModule;
    };
    for (const Case& c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.withModule ? "with --module" : "without module");
        std::vector<std::string> arguments = {"list"};
        if (c.withModule) {
            arguments = {"--module", testModule, "list"};
        }
        ProcessResult result = runProcess(haul(arguments));
        ASSERT_EQ(0, result.exitCode) << result.err;
        std::vector<std::pair<std::string, std::string>> rows = listing(result.out);
        // This has to be an ASSERT: with fewer rows the loops below would index past the end of
        // the vector.
        ASSERT_EQ(24u, rows.size()) << result.out;
        std::size_t row = 0;
        for (const char* kind : kinds) {
            for (const char* role : roles) {
                const std::string title = std::string(kind) + " " + role;
                std::string expected;
                // Loading the module must add to the built-in creators, not replace them, so
                // "local" stays first. A registry named in none of these branches keeps the empty
                // string and must be printed with no creators.
                if (title == "File Control") {
                    expected = c.withModule ? "local test-haul" : "local";
                } else if (title == "File Serializer" || title == "File Deserializer") {
                    expected = "local";
                } else if (c.withModule && title == "Backup Serializer") {
                    expected = "test-source";
                } else if (c.withModule && title == "PkgMMigrate Deserializer") {
                    expected = "test-sink (agent)";
                }
                EXPECT_EQ(title, rows[row].first);
                EXPECT_EQ(expected, rows[row].second) << title;
                ++row;
            }
        }
    }
}

TEST(XRWHaulRunnerList, CopyRunsTheControlChosenWithHaul) {
    ScratchDirectory dir;
    writeFile(dir.file("src"), "data");
    ProcessResult result = runProcess(haul(
        {"--module", testModule, "copy", "--haul", "test-haul", dir.file("src"), dir.file("dst")}));
    // This message can come only from the module's control; the local one would have copied the
    // file. The failed haul must also leave no dst behind.
    expectFailedHaul(result, dir, {"src"}, "test-haul ran its process and moved no data");
}

TEST(XRWHaulRunnerProgress, ProgressBarOnlyOnATerminalAndNotWhenQuiet) {
    ScratchDirectory dir;
    // The source, a destination left by the case before and the temporary file beside it.
    XRW_SKIP_UNLESS_SPACE(dir, 3 * (24u << 20) + (8u << 20));
    writeFile(dir.file("src"), patternBytes(24u << 20));
    struct Case {
        bool terminal;
        bool quiet;
        bool barExpected;
    };
    // The bar needs both a terminal and no --quiet, so each condition is switched off once on its
    // own.
    const Case cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") + (c.quiet ? " --quiet" : ""));
        ProcessOptions options;
        options.stderrIsTerminal = c.terminal;
        std::vector<std::string> arguments = {"copy", dir.file("src"), dir.file("dst")};
        if (c.quiet) {
            arguments.insert(arguments.begin() + 1, "--quiet");
        }
        ProcessResult result = runProcess(haul(arguments), options);
        ASSERT_EQ(0, result.exitCode) << result.err;
        if (c.barExpected) {
            // 24u << 20 bytes are exactly 24 MiB, so the final state of the bar shows the same
            // rounded figure on both sides.
            EXPECT_THAT(result.err, HasSubstr("100%  24.0 MiB / 24.0 MiB"));
            // A carriage return followed by the terminal sequence that clears to the end of the
            // line, so the bar leaves nothing on the screen.
            EXPECT_THAT(result.err, HasSubstr("\r\033[K")) << "the bar is not erased at the end";
        } else {
            EXPECT_EQ("", result.err);
        }
        // Without --quiet the summary must be on standard output, bar or no bar; with it nothing
        // may be printed there.
        EXPECT_EQ(c.quiet, result.out.empty()) << result.out;
    }
}

TEST(XRWHaulRunnerLogging, VerboseShowsTheRunsTraceLinesAndConfigIsLoaded) {
    ScratchDirectory dir;
    writeFile(dir.file("src"), "data");
    writeFile(dir.file("good.conf"), "/system/default_data_transfer/protocol = tls\n");
    ProcessOptions options;
    // Both runs get the same setting, so the trace lines in the second cannot be put down to a
    // different log level in the environment.
    options.environment = {"XRW_LOG_LEVEL="};
    ProcessResult quiet = runProcess(haul({"copy", dir.file("src"), dir.file("a")}), options);
    ASSERT_EQ(0, quiet.exitCode) << quiet.err;
    EXPECT_EQ("", quiet.err);
    ProcessResult verbose = runProcess(
        haul({"-v", "--config", dir.file("good.conf"), "copy", dir.file("src"), dir.file("b")}),
        options);
    // Status 0 is the only sign that the configuration was accepted; one that cannot be loaded
    // ends the runner with status 2, as the usage test shows.
    ASSERT_EQ(0, verbose.exitCode) << verbose.err;
    EXPECT_THAT(verbose.err, HasSubstr("[XRWHaulControl::start] Starting process"));
    EXPECT_THAT(verbose.err, HasSubstr("[XRWHaulControl::start] Process finished with code 0"));
}

} // namespace
