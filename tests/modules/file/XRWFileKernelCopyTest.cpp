// SPDX-License-Identifier: Apache-2.0
// The file haul between two regular files of this host, where the kernel copies the data:
// the same bytes and holes as the stream, the paths each kind of endpoint takes, and
// cancellation and changing sources in the middle of the copy.
#include "tests/modules/file/FileHaulTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/SystemCallFailure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using ::testing::HasSubstr;

using namespace XRW;
using namespace XRWTest;

constexpr std::uint64_t MiB = 1u << 20;

// A file of `size` bytes whose data is `pieces` (offset, length) of patterned bytes; the
// rest is holes.
void writeSparse(const std::string& path, std::uint64_t size,
                 const std::vector<std::pair<std::uint64_t, std::uint64_t>>& pieces) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    unsigned seed = 1;
    for (const auto& piece : pieces) {
        const std::string bytes = patternBytes(static_cast<std::size_t>(piece.second), seed++);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(piece.first)));
    }
    ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size)));
    ::close(fd);
}

struct stat statOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(0, ::stat(path.c_str(), &status)) << path;
    return status;
}

// Runs `work` on a thread of its own on which copy_file_range fails with EIO (a seccomp
// filter, which holds for that thread and the threads it starts): a haul run there fails
// when, and only when, it has the kernel copy its data. Empty when the filter is in place,
// else why it could not be.
std::string withKernelCopyBroken(const std::function<void()>& work) {
    return withSystemCallsFailing({SYS_copy_file_range}, EIO, work);
}

TEST(XRWFileKernelCopy, GivesTheSameBytesAndHolesAsTheStream) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
        bool inPlace; // the destination exists, longer, and is written where it is
    };
    const Case cases[] = {
        {"empty", 0, {}, false},
        {"dense, not a multiple of a block", 9 * MiB + 7, {{0, 9 * MiB + 7}}, false},
        {"data, hole, data", 24 * MiB, {{0, 3 * MiB}, {20 * MiB, 4 * MiB}}, false},
        {"leading and trailing holes", 32 * MiB, {{12 * MiB, 5 * MiB + 11}}, false},
        {"all hole", 16 * MiB, {}, false},
        {"in place over a longer file", 20 * MiB, {{1 * MiB, 2 * MiB}, {10 * MiB, 1}}, true},
    };
    ScratchDirectory dir;
    XRW_SKIP_UNLESS_SPACE(dir, 4 * 40 * MiB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSparse(dir.file("src"), c.size, c.pieces);
        const std::string content = readFile(dir.file("src"));
        struct stat copies[2];
        for (bool kernel : {true, false}) {
            SCOPED_TRACE(kernel ? "kernel copy" : "stream");
            const std::string dst = dir.file(kernel ? "kernel" : "stream");
            if (c.inPlace) {
                writeFile(dst, patternBytes(static_cast<std::size_t>(c.size + 5 * MiB), 9));
            }
            FileHaul haul;
            haul.run(fileRecord(dir.file("src")),
                     fileRecord(dst, {{"kernel-copy", kernel}, {"in-place", c.inPlace}}));
            ASSERT_EQ(0, haul.handler->last().m_code) << haul.handler->last().m_text;
            EXPECT_TRUE(readFile(dst) == content);
            EXPECT_EQ(std::to_string(c.size), haul.result("bytes"));
            copies[kernel ? 0 : 1] = statOf(dst);
        }
        EXPECT_EQ(copies[1].st_size, copies[0].st_size);
        EXPECT_EQ(copies[1].st_blocks, copies[0].st_blocks);
        // Holes stay holes: neither copy allocates more than the source.
        EXPECT_LE(copies[0].st_blocks, statOf(dir.file("src")).st_blocks);
        ASSERT_EQ(0, ::unlink(dir.file("kernel").c_str()));
        ASSERT_EQ(0, ::unlink(dir.file("stream").c_str()));
    }
}

TEST(XRWFileKernelCopy, OnlyRegularFilesOnBothSidesTakeTheKernelPath) {
    // With copy_file_range failing, a haul that takes the kernel path fails with EIO; one
    // that takes the stream copies as usual.
    struct Case {
        const char* name;
        bool kernelCopy;  // the destination record's "kernel-copy"
        bool sparseZeros; // the destination record's "sparse-zeros"
        bool toFifo;      // the destination is a FIFO read by a thread
        bool verify;      // both records ask for verification (the source's bytes are read)
        bool takesKernel;
    };
    const Case cases[] = {
        {"regular to regular", true, false, false, false, true},
        {"kernel copy turned off", false, false, false, false, false},
        {"runs of zeros to holes", true, true, false, false, false},
        {"to a FIFO", true, false, true, false, false},
        {"verified", true, false, false, true, false},
    };
    ScratchDirectory dir;
    const std::string content = patternBytes(3 * MiB + 1);
    writeFile(dir.file("src"), content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir.file("dst"), "old");
        std::unique_ptr<FifoReader> fifo;
        std::string target = dir.file("dst");
        if (c.toFifo) {
            fifo.reset(new FifoReader(dir.file("fifo")));
            ASSERT_TRUE(fifo->made());
            target = fifo->path();
        }
        const XRWParameterRecord destination = fileRecord(
            target,
            {{"kernel-copy", c.kernelCopy}, {"sparse-zeros", c.sparseZeros}, {"verify", c.verify}});
        const XRWParameterRecord source = fileRecord(dir.file("src"), {{"verify", c.verify}});
        FileHaul haul;
        const std::string refused = withKernelCopyBroken([&] { haul.run(source, destination); });
        const std::string received = fifo ? fifo->finish() : "";
        if (!refused.empty()) {
            GTEST_SKIP() << refused;
        }
        if (c.takesKernel) {
            EXPECT_EQ(EIO, haul.handler->last().m_code);
            EXPECT_EQ("cannot write '" + dir.file("dst") +
                          "': cannot copy the data: copy_file_range failed: Input/output error",
                      haul.handler->last().m_text);
            EXPECT_EQ("old", readFile(dir.file("dst")));
        } else {
            EXPECT_EQ(0, haul.handler->last().m_code) << haul.handler->last().m_text;
            EXPECT_TRUE((c.toFifo ? received : readFile(dir.file("dst"))) == content);
        }
        EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
    }
}

TEST(XRWFileKernelCopy, CancelledInTheMiddleOfTheCopyLeavesNothingBehind) {
    ScratchDirectory dir;
    XRW_SKIP_UNLESS_SPACE(dir, 3 * 64 * MiB);
    const std::string content = patternBytes(64 * MiB);
    writeFile(dir.file("src"), content);
    expectCancelledAtFirstProgress(dir, fileRecord(dir.file("src")), fileRecord(dir.file("dst")),
                                   [&](std::uint64_t cancelledAt, std::uint64_t bytes) {
                                       // Cancelled between two chunks, long before the end: the
                                       // copy stopped there.
                                       EXPECT_LT(cancelledAt, content.size());
                                       EXPECT_LE(bytes, 2 * cancelledAt);
                                   });
}

TEST(XRWFileKernelCopy, SourceThatChangesDuringTheCopyIsHandledAsOnTheStream) {
    struct Case {
        const char* name;
        std::uint64_t newSize; // the size the source gets at the first progress report
        int code;
        const char* error; // the error text when it fails
    };
    const Case cases[] = {
        {"shrinks to half", 32 * MiB, -1,
         "cannot read '{src}': it ended after 33554432 of its "
         "67108864 bytes"},
        // Cut to nothing after the first chunk: what was copied until then is what it had.
        {"shrinks to nothing", 0, -1,
         "cannot read '{src}': it ended after 8388608 of its 67108864 bytes"},
        {"grows by 3 MiB and a byte", 67 * MiB + 1, 0, ""},
    };
    ScratchDirectory dir;
    XRW_SKIP_UNLESS_SPACE(dir, 3 * 68 * MiB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string original = patternBytes(64 * MiB);
        writeFile(dir.file("src"), original);
        writeFile(dir.file("dst"), "old");
        const std::string grown = original + patternBytes(3 * MiB + 1, 2);
        FileHaul haul;
        bool changed = false;
        haul.handler->onEachProgress = [&](std::uint64_t, std::uint64_t) {
            if (changed) {
                return;
            }
            changed = true;
            if (c.newSize > original.size()) {
                int fd = ::open(dir.file("src").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                const std::string more = grown.substr(original.size());
                ASSERT_EQ(static_cast<ssize_t>(more.size()), ::write(fd, more.data(), more.size()));
                ::close(fd);
            } else {
                ASSERT_EQ(0, ::truncate(dir.file("src").c_str(), static_cast<off_t>(c.newSize)));
            }
        };
        haul.run(fileRecord(dir.file("src")), fileRecord(dir.file("dst")));
        ASSERT_TRUE(changed);
        EXPECT_EQ(c.code, haul.handler->last().m_code) << haul.handler->last().m_text;
        if (c.code != 0) {
            std::string error = c.error;
            error.replace(error.find("{src}"), 5, dir.file("src"));
            EXPECT_EQ(error, haul.handler->last().m_text);
        }
        if (c.code == 0) {
            EXPECT_TRUE(readFile(dir.file("dst")) == grown);
        } else {
            EXPECT_EQ("old", readFile(dir.file("dst")));
        }
        EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
    }
}

TEST(XRWFileKernelCopy, StandardInputThatIsAFileIsReadFromWhereItStands) {
    // As `(head -c 10 >/dev/null; xrw-haul copy - DST) < SRC` leaves it: standard input is
    // SRC, 10 bytes in. cat copies from there; so must the haul, by neither path from 0.
    ScratchDirectory dir;
    const std::string content = patternBytes(3 * MiB + 5);
    writeFile(dir.file("src"), content);
    for (bool kernel : {true, false}) {
        SCOPED_TRACE(kernel ? "kernel copy allowed" : "stream");
        const int saved = ::dup(STDIN_FILENO);
        ASSERT_GE(saved, 0);
        int fd = ::open(dir.file("src").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(10, ::lseek(fd, 10, SEEK_SET));
        ASSERT_EQ(STDIN_FILENO, ::dup2(fd, STDIN_FILENO));
        ::close(fd);
        FileHaul haul;
        haul.run(fileRecord("-"), fileRecord(dir.file("dst"), {{"kernel-copy", kernel}}));
        ASSERT_EQ(STDIN_FILENO, ::dup2(saved, STDIN_FILENO));
        ::close(saved);
        EXPECT_EQ(0, haul.handler->last().m_code) << haul.handler->last().m_text;
        EXPECT_TRUE(readFile(dir.file("dst")) == content.substr(10));
    }
}

} // namespace
