// SPDX-License-Identifier: Apache-2.0
// Data extents and the extent copy: holes found and kept, a 4 GiB image with a few MiB of
// data, pipes and pseudo files, progress and cancellation.
#include "tests/fs/FsTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "xrw/fs/XRWExtentCopy.h"
#include "xrw/fs/XRWReplacementFile.h"
#include "xrw/fs/XRWSparseExtents.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using XRW::XRWExtentCopy;
using XRW::XRWReplacementFile;
using XRW::XRWSparseExtents;
using namespace XRWTest;

namespace {

// Both constants are 64-bit, so a product such as 4 * GiB = 4294967296 does not wrap at 32 bits.
constexpr std::uint64_t MiB = 1 << 20;
constexpr std::uint64_t GiB = MiB << 10;

struct Region {
    std::uint64_t offset;
    std::uint64_t length;
};

// A file of `size` bytes with pattern data in `regions` and holes elsewhere.
void makeSparse(const std::string& path, std::uint64_t size, const std::vector<Region>& regions) {
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    // A failed ASSERT leaves only this helper, not the calling test. A test that must not go on
    // without its file asks HasFatalFailure() afterwards.
    ASSERT_GE(fd, 0);
    // Setting the size first extends the empty file without writing to it. Whatever the regions
    // below leave out reads as zeros and can stay unallocated, including a tail behind the last
    // region.
    ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size)));
    unsigned seed = 1;
    for (const Region& region : regions) {
        std::string data = patternBytes(region.length, seed++);
        ASSERT_EQ(static_cast<ssize_t>(data.size()),
                  ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(region.offset)));
    }
    ::close(fd);
}

// Walks the file by calling next() until it succeeds with a zero length, which marks the end, and
// returns the extents in the order they came. The optional flag is read after the walk, while the
// descriptor is still open.
std::vector<Region> extentsOf(const std::string& path, bool* known = nullptr) {
    std::vector<Region> found;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    XRWSparseExtents extents(fd);
    XRWSparseExtents::Extent extent;
    // The bound turns a walk that never reports its end into a long list instead of a hung test.
    for (int guard = 0; guard < 100000; ++guard) {
        EXPECT_EQ(0, extents.next(extent)) << XRW::getErrorMessage();
        if (extent.length == 0) {
            break;
        }
        found.push_back({extent.offset, extent.length});
    }
    if (known) {
        *known = extents.holesKnown();
    }
    ::close(fd);
    return found;
}

// Returns the bytes of one range through a single positioned read. The result is shorter than
// asked when the file ends inside the range, and empty when the read fails.
std::string readRange(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    std::string data(length, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = ::pread(fd, &data[0], length, static_cast<off_t>(offset));
    ::close(fd);
    // The buffer starts out as zeros, so it has to shrink to the bytes really read. Otherwise a
    // missing range would compare equal to a hole.
    data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return data;
}

// Probes the directory with a 4 MiB file that holds 4096 bytes of data. Where holes are not
// reported, the one extent covers all 4 MiB and the length test fails. The extent may be longer
// than 4096 bytes, since a file system can allocate in larger blocks.
bool holesSupported(const std::string& directory) {
    const std::string probe = directory + "/.probe";
    makeSparse(probe, 4 * MiB, {{0, 4096}});
    bool known = false;
    std::vector<Region> regions = extentsOf(probe, &known);
    ::unlink(probe.c_str());
    return known && regions.size() == 1 && regions[0].length < 4 * MiB;
}

} // namespace

TEST(SparseExtents, FindsTheDataBetweenHoles) {
    ScratchDirectory scratch;
    if (!holesSupported(scratch.path())) {
        GTEST_SKIP() << "the scratch file system does not report holes";
    }
    struct Case {
        const char* name;
        std::uint64_t size;
        std::vector<Region> data;
    };
    // The extents are compared exactly, so each region has to start and end on an allocation
    // boundary. All offsets and lengths here are multiples of 64 KiB; smaller ones could be
    // rounded out to whole blocks.
    const std::vector<Case> cases = {
        {"empty", 0, {}},
        {"only a hole", 8 * MiB, {}},
        {"all data", 256 << 10, {{0, 256 << 10}}},
        {"hole first", 4 * MiB, {{3 * MiB, 64 << 10}}},
        {"hole last", 4 * MiB, {{0, 64 << 10}}},
        {"data, hole, data", 8 * MiB, {{0, 1 * MiB}, {6 * MiB, 2 * MiB}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same name serves every case; makeSparse truncates it first, so no data of the
        // previous case survives.
        makeSparse(scratch.file("f"), c.size, c.data);
        std::vector<Region> found = extentsOf(scratch.file("f"));
        // This has to be fatal, because the loop below indexes the expected regions by the number
        // found.
        ASSERT_EQ(c.data.size(), found.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(c.data[i].offset, found[i].offset) << i;
            EXPECT_EQ(c.data[i].length, found[i].length) << i;
        }
    }
}

TEST(SparseExtents, AFileWithoutHoleInformationIsOneExtent) {
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe(pipeFds));
    XRWSparseExtents extents(pipeFds[0]);
    XRWSparseExtents::Extent extent;
    // Success with a zero length is also what an empty file gives, so holesKnown() is what tells
    // the two apart.
    EXPECT_EQ(0, extents.next(extent));
    EXPECT_EQ(0u, extent.length) << "a pipe has no size to walk";
    EXPECT_FALSE(extents.holesKnown());
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // A bad descriptor shows up at the first next(), as an errno value in the return.
    XRWSparseExtents closed(-1);
    EXPECT_EQ(EBADF, closed.next(extent));
}

TEST(ExtentCopy, AFourGibibyteImageWithAFewMebibytesOfDataKeepsItsHoles) {
    ScratchDirectory scratch;
    if (!holesSupported(scratch.path())) {
        GTEST_SKIP() << "the scratch file system does not report holes";
    }
    // The regions cover the start, the middle and the very end: the last one stops exactly at 4
    // GiB. Their lengths add up to 1 + 2 + 2 = 5 MiB, the figure expected from dataBytes() below.
    const std::vector<Region> data = {
        {0, 1 * MiB}, {1 * GiB, 2 * MiB}, {4 * GiB - 2 * MiB, 2 * MiB}};
    const std::string src = scratch.file("image");
    makeSparse(src, 4 * GiB, data);
    ASSERT_FALSE(HasFatalFailure());
    // st_blocks counts units of 512 bytes whatever the block size of the file system, so this is
    // the space the source really occupies.
    const long long sourceBytes = static_cast<long long>(statOf(src).st_blocks) * 512;
    for (bool throughFile : {false, true}) {
        SCOPED_TRACE(throughFile ? "XRWReplacementFile::copyFrom" : "XRWExtentCopy");
        // The old copy is removed before each pass, so the second cannot pass on what the first
        // one left.
        const std::string dst = scratch.file("copy");
        ::unlink(dst.c_str());
        int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        std::uint64_t lastDone = 0;
        std::uint64_t lastTotal = 0;
        // Progress may repeat a value but must not go back. The final checks want 4 GiB for both
        // numbers, so holes count as done although only 5 MiB are data.
        auto progress = [&](std::uint64_t done, std::uint64_t total) {
            EXPECT_GE(done, lastDone);
            lastDone = done;
            lastTotal = total;
        };
        if (throughFile) {
            XRWReplacementFile file;
            ASSERT_EQ(0, file.open(dst)) << XRW::getErrorMessage();
            ASSERT_EQ(0, file.copyFrom(in, progress, nullptr)) << XRW::getErrorMessage();
            EXPECT_EQ(4 * GiB, file.size());
            ASSERT_EQ(0, file.commit()) << XRW::getErrorMessage();
        } else {
            int out = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(out, 0);
            XRWExtentCopy copy(in, out);
            copy.setProgress(progress);
            ASSERT_EQ(0, copy.run()) << XRW::getErrorMessage();
            EXPECT_EQ(4 * GiB, copy.size());
            EXPECT_EQ(5 * MiB, copy.dataBytes());
            ::close(out);
        }
        ::close(in);
        EXPECT_EQ(4 * GiB, lastDone);
        EXPECT_EQ(4 * GiB, lastTotal);
        const struct stat copied = statOf(dst);
        EXPECT_EQ(static_cast<off_t>(4 * GiB), copied.st_size);
        // The slack of 1 MiB allows for a different block layout in the copy. A copy with its
        // holes filled in would take about 4 GiB and miss the limit by far.
        EXPECT_LE(static_cast<long long>(copied.st_blocks) * 512,
                  sourceBytes + static_cast<long long>(MiB));
        // Only the data ranges are read back, which avoids loading two 4 GiB files into memory.
        for (const Region& region : data) {
            EXPECT_EQ(readRange(src, region.offset, region.length),
                      readRange(dst, region.offset, region.length));
        }
        // 2 GiB lies in the hole between the second region, which ends at 1 GiB + 2 MiB, and the
        // third, which starts at 4 GiB - 2 MiB.
        EXPECT_EQ(std::string(4096, '\0'), readRange(dst, 2 * GiB, 4096));
    }
}

TEST(ExtentCopy, SourcesWithoutExtentsAndDestinationsWithoutHoles) {
    ScratchDirectory scratch;
    const std::string sparse = scratch.file("sparse");
    // There is a hole on both sides of the data, so a pipe must receive 1 MiB of zeros, 4096
    // bytes, then zeros up to 3 MiB. Only contents are compared, so no hole support is needed.
    makeSparse(sparse, 3 * MiB, {{1 * MiB, 4096}});
    ASSERT_FALSE(HasFatalFailure());
    const std::string expected = readFile(sparse);

    // Into a pipe: the holes arrive as zeros.
    {
        int pipeFds[2];
        ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
        std::string received;
        // The reader must run beside the copy: 3 MiB do not fit into a pipe's default buffer, and
        // run() would block with nobody draining it.
        std::thread reader([&]() {
            char buffer[65536];
            ssize_t got;
            while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
            }
        });
        int in = ::open(sparse.c_str(), O_RDONLY | O_CLOEXEC);
        XRWExtentCopy copy(in, pipeFds[1]);
        EXPECT_EQ(0, copy.run()) << XRW::getErrorMessage();
        ::close(pipeFds[1]);
        // The reader's loop ends when read() returns 0, which happens only once the write end is
        // closed. Joining before that close would wait forever.
        reader.join();
        ::close(pipeFds[0]);
        ::close(in);
        EXPECT_EQ(expected, received);
    }
    // From a pipe: read to its end.
    {
        int pipeFds[2];
        ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
        const std::string data = patternBytes(300000, 7);
        // 300000 bytes exceed the default pipe buffer as well, so the write needs the copy as its
        // reader. Closing the write end afterwards is what gives the copy its end of file.
        std::thread writer([&]() {
            EXPECT_EQ(static_cast<ssize_t>(data.size()),
                      ::write(pipeFds[1], data.data(), data.size()));
            ::close(pipeFds[1]);
        });
        const std::string dst = scratch.file("from-pipe");
        int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        XRWExtentCopy copy(pipeFds[0], out);
        EXPECT_EQ(0, copy.run()) << XRW::getErrorMessage();
        writer.join();
        ::close(pipeFds[0]);
        ::close(out);
        EXPECT_EQ(data, readFile(dst));
    }
}

TEST(ExtentCopy, PseudoFilesCopyWhatAReadToEndOfFileGives) {
    ScratchDirectory scratch;
    // procfs reports size 0, sysfs 4096, whatever the content.
    int checked = 0;
    for (const char* path : {"/proc/version", "/proc/sys/kernel/ostype",
                             "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        SCOPED_TRACE(path);
        int in = ::open(path, O_RDONLY | O_CLOEXEC);
        if (in < 0) {
            continue;
        }
        std::string expected;
        {
            // The expected text comes from a second descriptor, which leaves the offset of the
            // first at the start for the copy.
            int again = ::open(path, O_RDONLY | O_CLOEXEC);
            char buffer[65536];
            ssize_t got;
            while ((got = ::read(again, buffer, sizeof buffer)) > 0) {
                expected.append(buffer, static_cast<std::size_t>(got));
            }
            ::close(again);
        }
        XRWReplacementFile file;
        ASSERT_EQ(0, file.open(scratch.file("copy")));
        ASSERT_EQ(0, file.copyFrom(in, nullptr, nullptr)) << XRW::getErrorMessage();
        ASSERT_EQ(0, file.commit());
        ::close(in);
        // Without this check, a read and a copy that both gave nothing would count as equal.
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(expected, readFile(scratch.file("copy")));
        ++checked;
    }
    if (checked == 0) {
        GTEST_SKIP() << "no procfs or sysfs file to read here";
    }
}

TEST(ExtentCopy, ACancellationStopsTheCopyBetweenChunks) {
    ScratchDirectory scratch;
    const std::string src = scratch.file("src");
    writeFile(src, patternBytes(static_cast<std::size_t>(32 * MiB), 3));
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
        XRWReplacementFile::Options options;
        options.m_namedTemporary = named;
        XRWReplacementFile file;
        ASSERT_EQ(0, file.open(scratch.file("dst"), options));
        int calls = 0;
        // The predicate lets the first call pass and cancels from the second on, so the stop comes
        // after the copy has got past one check. How many bytes that makes is left open; they must
        // only be fewer than 32 MiB.
        EXPECT_EQ(ECANCELED, file.copyFrom(in, nullptr, [&calls]() { return ++calls > 1; }));
        EXPECT_LT(file.size(), 32 * MiB);
        file.discard();
        // After discard() the directory may hold neither the destination nor a temporary,
        // whichever kind was used.
        EXPECT_EQ((std::set<std::string>{"src"}), scratch.entries());
    }
    ::close(in);
}

TEST(ExtentCopy, AWakeDescriptorEndsAReadFromAnIdlePipe) {
    ScratchDirectory scratch;
    int pipeFds[2];
    ASSERT_EQ(0, ::pipe2(pipeFds, O_CLOEXEC));
    // The counter starts at 0, so the descriptor is not readable until the waker writes to it.
    int wake = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    ASSERT_EQ(3, ::write(pipeFds[1], "abc", 3)); // then nothing more, and no end of stream
    XRWReplacementFile file;
    ASSERT_EQ(0, file.open(scratch.file("dst")));
    // The delay gives run() time to take the three bytes and start waiting on the idle pipe. The
    // thread outlives no descriptor it uses, since it is joined before they are closed.
    std::thread waker([wake]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::uint64_t one = 1;
        // An eventfd takes its increment as one 8-byte integer.
        EXPECT_EQ(8, ::write(wake, &one, sizeof one));
    });
    const auto start = std::chrono::steady_clock::now();
    XRWExtentCopy copy(pipeFds[0], file.descriptor());
    copy.setWakeDescriptor(wake);
    EXPECT_EQ(ECANCELED, copy.run());
    const auto waited = std::chrono::steady_clock::now() - start;
    waker.join();
    // Bytes that arrived before the wake-up still count as copied, even though the run ends as
    // cancelled.
    EXPECT_EQ(3u, copy.size());
    // The wake-up comes after about 100 ms; the wide limit leaves room for a loaded machine.
    EXPECT_LT(waited, std::chrono::seconds(5));
    file.discard();
    EXPECT_TRUE(scratch.entries().empty());
    ::close(wake);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(ExtentCopy, ASourceCutShortDuringTheCopyEndsWhereItEndsNotInZeros) {
    ScratchDirectory scratch;
    const std::string src = scratch.file("src");
    // The source is rebuilt in each pass, because the pass before has cut it to 1 MiB.
    for (bool sparse : {false, true}) {
        SCOPED_TRACE(sparse ? "sparse source" : "dense source");
        if (sparse) {
            makeSparse(src, 64 * MiB, {{0, 16 * MiB}});
        } else {
            writeFile(src, patternBytes(static_cast<std::size_t>(32 * MiB), 5));
        }
        ASSERT_FALSE(HasFatalFailure());
        int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
        const std::string dst = scratch.file("dst");
        int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
        XRWExtentCopy copy(in, out);
        bool cut = false;
        // The predicate runs between chunks: the first one cuts the source to 1 MiB.
        copy.setCancelled([&]() {
            // Waiting for a size above 0 makes sure the copy is under way and has seen the full
            // length before the source shrinks. The flag keeps later calls from cutting again.
            if (!cut && copy.size() > 0) {
                cut = ::truncate(src.c_str(), static_cast<off_t>(MiB)) == 0;
            }
            // The cut must not look like a cancellation: run() is expected to return 0.
            return false;
        });
        EXPECT_EQ(0, copy.run()) << XRW::getErrorMessage();
        ::close(in);
        ::close(out);
        EXPECT_TRUE(cut);
        // The exact size is not fixed, since a chunk copied before the cut may already reach past
        // 1 MiB. It must only stay below the original length.
        EXPECT_LT(copy.size(), sparse ? 64 * MiB : 32 * MiB) << "the lost part became zeros";
        // The destination must end at the size the copy reports, without being extended to the
        // length the source had at first.
        EXPECT_EQ(static_cast<off_t>(copy.size()), statOf(dst).st_size);
    }
}
