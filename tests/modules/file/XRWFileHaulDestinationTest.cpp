// SPDX-License-Identifier: Apache-2.0
// The file haul's destination rules through the module: sparse images, modes, self-copies,
// preserve and in-place, pseudo files, honest verification, and a failing destination that
// ends the haul while the source waits on an idle pipe.
#include "tests/modules/file/FileHaulTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace XRW;
using namespace XRWTest;

// The type is 64 bits wide, so products such as 4 * GiB (4294967296) do not overflow.
constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t GiB = MiB << 10;

// One file haul, run to its end: its outcome, its last progress report and its results.
struct Outcome {
    // Starts as 0, the value of a successful haul, so it means something only after a haul has
    // filled it.
    int code = 0;
    std::string text;
    std::uint64_t lastDone = 0;
    XRWHaulResults results;

    std::string result(const std::string& key) const {
        const std::string* found = results.get(key);
        return found != nullptr ? *found : std::string();
    }
};

// Everything is copied out of the FileHaul, which goes when this returns. A haul that reported no
// progress gives 0 as its last figure.
Outcome haul(const XRWParameterRecord& source, const XRWParameterRecord& destination) {
    FileHaul run;
    run.run(source, destination);
    Outcome outcome;
    outcome.code = run.handler->last().m_code;
    outcome.text = run.handler->last().m_text;
    outcome.lastDone = run.handler->progress.empty() ? 0 : run.handler->progress.back().first;
    outcome.results = run.results();
    return outcome;
}

std::string readRange(const std::string& path, std::uint64_t offset, std::size_t length) {
    std::string data(length, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd < 0 ? -1 : ::pread(fd, &data[0], length, static_cast<off_t>(offset));
    if (fd >= 0) {
        ::close(fd);
    }
    // Cut to what was really read: a range that runs past the end comes back shorter, and a failed
    // open or read gives an empty string.
    data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return data;
}

struct stat statOf(const std::string& path) {
    struct stat status;
    // If stat fails the fields stay zero, so a missing path has mode 0 and passes no file-type
    // test. The test for /dev/full relies on this.
    std::memset(&status, 0, sizeof status);
    ::stat(path.c_str(), &status);
    return status;
}

TEST(FileHaulDestination, ASparseImageMovesOnlyItsDataAndKeepsItsHoles) {
    // A 4 GiB image with 5 MiB of data; verified, a smaller one (the digest reads every
    // hole as zeros on both sides).
    struct Case {
        std::uint64_t size;
        bool verify;
    };
    const Case cases[] = {{4 * GiB, false}, {64 * MiB, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size >> 20) + " MiB" + (c.verify ? ", verified" : ""));
        ScratchDirectory dir;
        const std::string src = dir.file("image");
        // For the 4 GiB image: 1 MiB at 0, 2 MiB at 1 GiB + 4096, and 2 MiB that end exactly at
        // the end of the file. The copy thus meets data at both ends and a hole between each two
        // regions.
        const std::vector<std::pair<std::uint64_t, std::size_t>> regions = {
            {0, 1 << 20}, {c.size / 4 + 4096, 2 << 20}, {c.size - (2 << 20), 2 << 20}};
        int fd = ::open(src.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // Sets the full size without writing anything, so whatever the regions below don't cover
        // is a hole where the file system supports them.
        ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(c.size)));
        unsigned seed = 1;
        for (const auto& region : regions) {
            // Each region has its own seed, so that data copied to the wrong region can be told
            // apart, even between the two of equal length.
            const std::string data = patternBytes(region.second, seed++);
            ASSERT_EQ(static_cast<ssize_t>(data.size()),
                      ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(region.first)));
        }
        ::close(fd);
        const struct stat source = statOf(src);
        // st_blocks counts units of 512 bytes. The data takes 5 MiB and the smaller image is 64
        // MiB, so more than 16 MiB allocated means that the holes were filled before any haul ran.
        if (static_cast<std::uint64_t>(source.st_blocks) * 512 > 16 * MiB) {
            GTEST_SKIP() << "the scratch file system does not keep holes";
        }
        const std::string dst = dir.file("copy");
        Outcome outcome =
            haul(fileRecord(src, {{"verify", c.verify}}), fileRecord(dst, {{"verify", c.verify}}));
        ASSERT_EQ(0, outcome.code) << outcome.text;
        // The result and the last progress report count the whole size, holes included, although
        // only 5 MiB is data.
        EXPECT_EQ(std::to_string(c.size), outcome.result("bytes"));
        EXPECT_EQ(c.size, outcome.lastDone);
        EXPECT_EQ(c.verify ? "yes" : "no", outcome.result("verified"));
        const struct stat copied = statOf(dst);
        EXPECT_EQ(source.st_size, copied.st_size);
        // The copy may take up to 1 MiB more than the source, since allocation can differ slightly
        // between two files.
        EXPECT_LE(copied.st_blocks * 512, source.st_blocks * 512 + static_cast<off_t>(MiB))
            << "the holes were written as zeros";
        for (const auto& region : regions) {
            EXPECT_EQ(readRange(src, region.first, region.second),
                      readRange(dst, region.first, region.second));
        }
        // The middle lies in a hole for both sizes: at 64 MiB the second region ends just past 18
        // MiB, the last begins at 62 MiB, and this reads at 32 MiB.
        EXPECT_EQ(std::string(4096, '\0'), readRange(dst, c.size / 2, 4096));
    }
}

TEST(FileHaulDestination, ModesFollowTheSourceForNewFilesAndTheDestinationWhenReplacing) {
    struct Case {
        const char* name;
        mode_t source;
        int existing; // the destination's mode, or -1 for none
        bool preserve;
        mode_t expected;
    };
    const Case cases[] = {
        {"new file from a private source", 0600, -1, false, 0600},
        {"new file from an executable", 0755, -1, false, 0755},
        {"replacing keeps the destination's mode", 0644, 0640, false, 0640},
        {"replacing a private file keeps it private", 0666, 0600, false, 0600},
        {"preserve takes the source's mode", 0604, 0640, true, 0604},
    };
    // The mask belongs to the whole process and affects the mode of newly created files. It is
    // fixed here so that the expected modes don't depend on the caller's, and put back after the
    // loop. chmod ignores it, so the source modes are exactly those in the table.
    const mode_t oldMask = ::umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir;
        writeFile(dir.file("src"), "content");
        ASSERT_EQ(0, ::chmod(dir.file("src").c_str(), c.source));
        // Access time first, then modification time. Both lie years back, so a copy that just got
        // its time from the clock can't match by chance.
        struct timespec times[2] = {{1200000000, 5}, {1300000000, 6}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.file("src").c_str(), times, 0));
        if (c.existing >= 0) {
            writeFile(dir.file("dst"), "old");
            ASSERT_EQ(0, ::chmod(dir.file("dst").c_str(), static_cast<mode_t>(c.existing)));
        }
        Outcome outcome = haul(fileRecord(dir.file("src")),
                               fileRecord(dir.file("dst"), {{"preserve", c.preserve}}));
        ASSERT_EQ(0, outcome.code) << outcome.text;
        EXPECT_EQ(static_cast<int>(c.expected), permissions(dir.file("dst")));
        EXPECT_EQ("content", readFile(dir.file("dst")));
        // Checks both directions: the source's time must be there with preserve and must not be
        // there without it.
        EXPECT_EQ(c.preserve, statOf(dir.file("dst")).st_mtim.tv_sec == 1300000000);
        EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
    }
    ::umask(oldMask);
}

TEST(FileHaulDestination, ACopyOntoItselfIsRefusedAndInPlaceKeepsHardLinks) {
    ScratchDirectory dir;
    writeFile(dir.file("src"), "the only copy");
    // A second name for the same inode, so comparing paths would not be enough to see that "alias"
    // is the source.
    ASSERT_EQ(0, ::link(dir.file("src").c_str(), dir.file("alias").c_str()));
    LogCapture log;
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "replacement");
        for (const char* name : {"src", "alias"}) {
            Outcome outcome = haul(fileRecord(dir.file("src")),
                                   fileRecord(dir.file(name), {{"in-place", inPlace}}));
            EXPECT_NE(0, outcome.code);
            EXPECT_NE(std::string::npos, outcome.text.find("is the source file itself"))
                << outcome.text;
            // Checked after every attempt, because opening the source for writing in place could
            // truncate it before it was read.
            EXPECT_EQ("the only copy", readFile(dir.file("src")));
        }
    }
    writeFile(dir.file("new"), "new content");
    Outcome outcome =
        haul(fileRecord(dir.file("new")), fileRecord(dir.file("alias"), {{"in-place", true}}));
    ASSERT_EQ(0, outcome.code) << outcome.text;
    // Writing in place keeps the inode that both names share. Had a new file been renamed over
    // "alias", "src" would still hold the old text.
    EXPECT_EQ("new content", readFile(dir.file("src"))) << "the hard link sees the new content";
    EXPECT_EQ((std::set<std::string>{"alias", "new", "src"}), dir.entries());
}

TEST(FileHaulDestination, PseudoFilesCopyWhatAReadToTheirEndGives) {
    ScratchDirectory dir;
    int checked = 0;
    // The size that stat reports for such files is not the length of their content; /proc/version
    // shows 0. The haul has to read until the end instead of trusting it.
    for (const char* path : {"/proc/version", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        SCOPED_TRACE(path);
        std::string expected;
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // A path that can't be opened on this machine is passed over; the test is skipped only
            // when neither could be read.
            continue;
        }
        char buffer[65536];
        ssize_t got;
        // Reads until 0 comes back, as a single read may return less than the whole.
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
            expected.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        Outcome outcome = haul(fileRecord(path, {{"verify", true}}),
                               fileRecord(dir.file("copy"), {{"verify", true}}));
        ASSERT_EQ(0, outcome.code) << outcome.text;
        EXPECT_EQ(expected, readFile(dir.file("copy")));
        EXPECT_EQ("yes", outcome.result("verified"));
        ++checked;
    }
    if (checked == 0) {
        GTEST_SKIP() << "no procfs or sysfs file to read here";
    }
}

TEST(FileHaulDestination, VerifyIsOnlyClaimedForADestinationReadBack) {
    ScratchDirectory dir;
    writeFile(dir.file("src"), patternBytes(100000));
    struct Case {
        std::string destination;
        bool verified;
    };
    // /dev/null accepts every byte but gives none back, so the haul succeeds there and must still
    // say "no" to verified.
    const Case cases[] = {{"/dev/null", false}, {dir.file("dst"), true}};
    std::set<std::string> digests;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        Outcome outcome = haul(fileRecord(dir.file("src"), {{"verify", true}}),
                               fileRecord(c.destination, {{"verify", true}}));
        ASSERT_EQ(0, outcome.code) << outcome.text;
        EXPECT_EQ(c.verified ? "yes" : "no", outcome.result("verified"));
        // The digest is reported in both cases, even where verification is not claimed.
        EXPECT_EQ(64u, outcome.result("digest").size());
        digests.insert(outcome.result("digest"));
    }
    // One digest in both: what the source read, which the destination read back matched.
    EXPECT_EQ(1u, digests.size());
}

TEST(FileHaulDestination, AFailingDestinationEndsTheHaulWhileTheSourceWaitsOnAnIdlePipe) {
    // Every write to /dev/full fails with ENOSPC, which makes the destination fail on its first
    // data.
    if (!S_ISCHR(statOf("/dev/full").st_mode)) {
        GTEST_SKIP() << "no /dev/full here";
    }
    ScratchDirectory dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // The test holds the writing side open and idle after a first chunk: nothing more comes,
    // and no end of stream either.
    int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    // Linux opens a FIFO for reading and writing without waiting for another side. Opened for
    // writing only, it would block here, as no reader exists yet.
    ASSERT_GE(writer, 0);
    const std::string chunk = patternBytes(4096);
    // A chunk this small fits in the pipe's buffer, so the write returns although nobody is
    // reading yet.
    ASSERT_EQ(static_cast<ssize_t>(chunk.size()), ::write(writer, chunk.data(), chunk.size()));
    LogCapture log;
    // Only the flag is polled across threads. The outcome is a plain object and is read after the
    // join.
    std::atomic<bool> done{false};
    Outcome outcome;
    std::thread run([&]() {
        outcome = haul(fileRecord(fifo), fileRecord("/dev/full"));
        done = true;
    });
    // A bound on the wait, so a haul that hangs fails the test instead of the suite.
    for (int wait = 0; wait < 1000 && !done; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Taken before the writer is closed: closing it ends the source's wait, and a haul that
    // finishes only then must count as hung.
    const bool ended = done;
    if (!ended) {
        ::close(writer); // lets the source see its end, so the thread can be joined
        // Marks the descriptor as closed, so it is not closed a second time after the join.
        writer = -1;
    }
    // Joined before any assertion that can leave the test, because destroying a thread that is
    // still joinable terminates the process.
    run.join();
    if (writer >= 0) {
        ::close(writer);
    }
    ASSERT_TRUE(ended) << "the haul waited for the idle source after the destination failed";
    EXPECT_NE(0, outcome.code);
    // The system's text for ENOSPC shows that the haul ended for the destination's error and not
    // for something on the source's side.
    EXPECT_NE(std::string::npos, outcome.text.find("No space left on device")) << outcome.text;
}

} // namespace
