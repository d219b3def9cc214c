// SPDX-License-Identifier: Apache-2.0
// The file haul's stream moved in the kernel (sendfile into the channel's socket, splice out
// of it into the destination): the same bytes as the copy through buffers, the paths each
// kind of destination takes, a reader that goes away with SIGPIPE at its default action, a
// full destination, and cancellation in the middle.
#include "modules/file/XRWFileHaulSchemas.h"
#include "modules/file/XRWFileSource.h"
#include "tests/fs/FsTestSupport.h"
#include "tests/modules/file/FileHaulTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "tests/support/OpenFdCount.h"
#include "tests/support/SystemCallFailure.h"
#include "xrw/channel/XRWBufferedChannelEnd.h"
#include "xrw/channel/XRWChannelEndLocalPrototype.h"
#include "xrw/module/XRWParameters.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/stream/XRWStreamContext.h"
#include "xrw/stream/XRWStreamDescriptorEnd.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace XRW;
using namespace XRWTest;

constexpr std::uint64_t KiB = 1u << 10;
constexpr std::uint64_t MiB = 1u << 20;

// A destination record that streams (no copy from the source's descriptor).
XRWParameterRecord streamed(const std::string& path, bool verify = false,
                            bool sparseZeros = false) {
    return fileRecord(path,
                      {{"kernel-copy", false}, {"verify", verify}, {"sparse-zeros", sparseZeros}});
}

// SIGPIPE at its default action (which ends the process) and unblocked for each test, as a
// program that never heard of it has it; restored afterwards.
class FileStreamInKernel : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        ASSERT_EQ(0, ::sigaction(SIGPIPE, &byDefault, &m_previousAction));
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        ASSERT_EQ(0, ::pthread_sigmask(SIG_UNBLOCK, &pipeOnly, &m_previousMask));
    }
    void TearDown() override {
        ::pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
        ::sigaction(SIGPIPE, &m_previousAction, nullptr);
    }

private:
    struct sigaction m_previousAction {};
    sigset_t m_previousMask;
};

TEST_F(FileStreamInKernel, BytesAreTheSameAroundBlockAndPipeBoundaries) {
    // Pipes hold 64 KiB by default and 1 MiB when enlarged; blocks are 1 MiB; the source
    // announces runs of at most 8 MiB.
    const std::uint64_t sizes[] = {0,   1,       64 * KiB - 1, 64 * KiB,    64 * KiB + 1, MiB - 1,
                                   MiB, MiB + 1, 8 * MiB - 1,  8 * MiB + 1, 19 * MiB + 5};
    ScratchDirectory dir;
    XRW_SKIP_UNLESS_SPACE(dir, 3 * 20 * MiB);
    for (std::uint64_t size : sizes) {
        const std::string content = patternBytes(static_cast<std::size_t>(size), 3);
        writeFile(dir.file("src"), content);
        // Verified: the source reads its bytes to digest them (and sends them from its
        // buffer); the destination still takes them in the kernel and is read back.
        for (bool verify : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (verify ? " bytes, verified" : " bytes"));
            const int descriptorsBefore = openFdCount();
            XRWHaulResults results;
            {
                FileHaul haul;
                haul.run(fileRecord(dir.file("src"), {{"verify", verify}}),
                         streamed(dir.file("dst"), verify));
                ASSERT_EQ(0, haul.handler->last().m_code) << haul.handler->last().m_text;
                if (size != 0 && !haul.handler->progress.empty()) {
                    EXPECT_EQ(size, haul.handler->progress.back().first);
                }
                results = haul.results();
            }
            // The channel and the pipe pair are closed with the haul.
            EXPECT_EQ(descriptorsBefore, openFdCount());
            EXPECT_TRUE(readFile(dir.file("dst")) == content);
            EXPECT_EQ(size, results.count("bytes", size + 1));
            ASSERT_NE(nullptr, results.get("verified"));
            EXPECT_EQ(verify ? "yes" : "no", *results.get("verified"));
        }
    }
}

TEST_F(FileStreamInKernel, EachDestinationTakesTheKernelPathOnlyWhereItApplies) {
    enum Target { Regular, StandardOutput, StandardOutputAppending, Fifo, DevNull };
    struct Case {
        const char* name;
        Target target;
        bool verify;
        bool sparseZeros;
        bool sendsInKernel;    // the source uses sendfile
        bool receivesInKernel; // the destination uses splice
    };
    const Case cases[] = {
        {"a regular file", Regular, false, false, true, true},
        {"a regular file, verified", Regular, true, false, false, true},
        {"a regular file, zero runs to holes", Regular, false, true, true, false},
        {"standard output that is a regular file", StandardOutput, false, false, true, true},
        {"standard output appending to a file", StandardOutputAppending, false, false, true, false},
        {"a FIFO", Fifo, false, false, true, false},
        {"/dev/null", DevNull, false, false, true, false},
    };
    // A call failing with an errno value that the path takes for a broken channel shows
    // whether the path makes the call; failing with EINVAL (the kernel refusing the pair of
    // descriptors), or sendfile with EIO (a read of the file that failed in the kernel),
    // shows that the haul then goes on through buffers with every byte.
    struct Fault {
        const char* name;
        std::vector<long> calls;
        int error;
        bool failsSender;   // a haul whose source uses sendfile fails
        bool failsReceiver; // a haul whose destination uses splice fails
    };
    const Fault faults[] = {
        {"sendfile fails with EPIPE", {SYS_sendfile}, EPIPE, true, false},
        {"sendfile fails with EIO", {SYS_sendfile}, EIO, false, false},
        {"splice fails with EIO", {SYS_splice}, EIO, false, true},
        {"sendfile and splice refused", {SYS_sendfile, SYS_splice}, EINVAL, false, false},
    };
    ScratchDirectory dir;
    const std::string content = patternBytes(3 * MiB + 1, 5);
    writeFile(dir.file("src"), content);
    for (const Case& c : cases) {
        for (const Fault& fault : faults) {
            SCOPED_TRACE(std::string(c.name) + ", " + fault.name);
            const bool breaks = (fault.failsSender && c.sendsInKernel) ||
                                (fault.failsReceiver && c.receivesInKernel);
            writeFile(dir.file("dst"), "old");
            std::string target = dir.file("dst");
            std::unique_ptr<FifoReader> fifo;
            int savedStdout = -1;
            if (c.target == Fifo) {
                fifo.reset(new FifoReader(dir.file("fifo")));
                ASSERT_TRUE(fifo->made());
                target = fifo->path();
            } else if (c.target == DevNull) {
                target = "/dev/null";
            } else if (c.target != Regular) {
                target = "-";
                const int flags =
                    O_WRONLY | O_CLOEXEC | (c.target == StandardOutputAppending ? O_APPEND : 0);
                const int fd = ::open(dir.file("dst").c_str(), flags);
                ASSERT_GE(fd, 0);
                if (c.target == StandardOutput) {
                    ASSERT_EQ(0, ::ftruncate(fd, 0));
                }
                std::fflush(stdout);
                savedStdout = ::dup(STDOUT_FILENO);
                ASSERT_GE(savedStdout, 0);
                ASSERT_EQ(STDOUT_FILENO, ::dup2(fd, STDOUT_FILENO));
                ::close(fd);
            }
            const XRWParameterRecord source = fileRecord(dir.file("src"), {{"verify", c.verify}});
            const XRWParameterRecord destination = streamed(target, c.verify, c.sparseZeros);
            FileHaul haul;
            const std::string refused = withSystemCallsFailing(
                fault.calls, fault.error, [&] { haul.run(source, destination); });
            if (savedStdout >= 0) {
                ASSERT_EQ(STDOUT_FILENO, ::dup2(savedStdout, STDOUT_FILENO));
                ::close(savedStdout);
            }
            const std::string received = fifo ? fifo->finish() : "";
            if (!refused.empty()) {
                GTEST_SKIP() << refused;
            }
            if (breaks) {
                EXPECT_NE(0, haul.handler->last().m_code);
                if (c.target == Regular) {
                    EXPECT_EQ("old", readFile(dir.file("dst")));
                }
            } else {
                ASSERT_EQ(0, haul.handler->last().m_code) << haul.handler->last().m_text;
                EXPECT_EQ(std::to_string(content.size()), haul.result("bytes"));
                if (c.target == Fifo) {
                    EXPECT_TRUE(received == content);
                } else if (c.target == StandardOutputAppending) {
                    EXPECT_TRUE(readFile(dir.file("dst")) == "old" + content);
                } else if (c.target != DevNull) {
                    EXPECT_TRUE(readFile(dir.file("dst")) == content);
                }
            }
            EXPECT_EQ((std::set<std::string>{"dst", "src"}), dir.entries());
        }
    }
}

// The descriptor of a test's own channel end, recording what the source reports.
class OwnEnd : public XRWStreamDescriptorEnd {
public:
    explicit OwnEnd(int fd)
        : m_fd(fd) {}
    int descriptor() override { return m_fd; }
    void transferFailed() override { m_failed = true; }
    bool failed() const { return m_failed; }

private:
    int m_fd;
    bool m_failed = false;
};

TEST_F(FileStreamInKernel, AReaderThatGoesMidTransferFailsTheSourceAndRaisesNoSigpipe) {
    // In a child, so that a SIGPIPE that got through ends the child, not the test. The
    // caller's own pending SIGPIPE (blocked, raised before) must still be pending after.
    struct Case {
        const char* name;
        bool alreadyPending;
    };
    const Case cases[] = {
        {"SIGPIPE at its default action, unblocked", false},
        {"SIGPIPE blocked by the caller with one already pending", true},
    };
    ScratchDirectory dir;
    const std::string content = patternBytes(32 * MiB, 7);
    writeFile(dir.file("src"), content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildOutcome outcome = runInChild([&](const std::function<void()>&) -> std::string {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            if (c.alreadyPending) {
                ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
                ::pthread_kill(::pthread_self(), SIGPIPE);
            }
            boost::intrusive_ptr<XRWChannelEndLocalPrototype> near(
                new XRWChannelEndLocalPrototype());
            boost::intrusive_ptr<XRWChannelEndLocalPrototype> far(
                new XRWChannelEndLocalPrototype());
            if (XRWChannelEndLocalPrototype::createChannel(near, far) != 0) {
                return std::string("no channel: ") + getErrorMessage();
            }
            XRWStatus checked;
            const std::optional<XRWParameters> params = XRWParameters::check(
                XRWFileHaulSchemas::sourceSchema(), fileRecord(dir.file("src")), &checked);
            if (!params) {
                return "parameters: " + checked.text();
            }
            XRWFileSource source;
            XRWStreamContext openContext;
            const XRWStatus opened = source.open(*params, openContext);
            if (!opened) {
                return "open: " + opened.text();
            }
            // The reader takes 1 MiB, then goes.
            std::thread reader([far] {
                std::string block(MiB, '\0');
                std::uint64_t taken = 0;
                for (int reads = 0; reads < 100000 && taken < MiB; ++reads) {
                    unsigned long got = 0;
                    if (far->blockedRead(&block[0], MiB - taken, &got) != 0 || got == 0) {
                        break;
                    }
                    taken += got;
                }
                far->closeHandle();
            });
            OwnEnd end(static_cast<int>(reinterpret_cast<std::intptr_t>(near->getWriteHandle())));
            XRWStreamContext context;
            context.setDescriptorEnd(&end);
            XRWBufferedChannelEnd out(near);
            const XRWStatus sent = source.send(out, context);
            source.close();
            const int code = sent.code();
            const std::string& text = sent.text();
            reader.join();
            sigset_t pending;
            sigemptyset(&pending);
            ::sigpending(&pending);
            sigset_t mask;
            ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
            if (code != -1 || text != "cannot send the data of '" + dir.file("src") +
                                          "': the data channel failed") {
                return "send gave " + std::to_string(code) + " '" + text + "'";
            }
            if (!end.failed()) {
                return "the failed transfer was not reported to the channel end";
            }
            if (source.bytesSent() >= content.size()) {
                return "everything was sent to a reader that went";
            }
            if (sigismember(&pending, SIGPIPE) != (c.alreadyPending ? 1 : 0)) {
                return c.alreadyPending ? "the caller's pending SIGPIPE was taken"
                                        : "a SIGPIPE is left pending";
            }
            if (sigismember(&mask, SIGPIPE) != (c.alreadyPending ? 1 : 0)) {
                return "the thread's signal mask was not restored";
            }
            return "";
        });
        EXPECT_EQ(0, outcome.signal) << "the child was ended by signal " << outcome.signal;
        EXPECT_EQ("", outcome.message);
    }
}

TEST_F(FileStreamInKernel, AFullDestinationFailsWithItsErrorAndLeavesItAsItWas) {
    ScratchDirectory dir;
    const std::string mountPoint = dir.file("mnt");
    ASSERT_EQ(0, ::mkdir(mountPoint.c_str(), 0755));
    writeFile(dir.file("src"), patternBytes(6 * MiB, 11));
    ChildOutcome outcome = runInChild([&](const std::function<void()>&) -> std::string {
        const std::string mounted = mountFullableDestination(mountPoint);
        if (!mounted.empty()) {
            return mounted;
        }
        const std::string dst = mountPoint + "/dst";
        FileHaul haul;
        haul.run(fileRecord(dir.file("src")), streamed(dst));
        const std::string expected = "cannot write '" + dst + "': " + std::strerror(ENOSPC);
        if (haul.handler->last().m_code != ENOSPC || haul.handler->last().m_text != expected) {
            return "the haul gave " + std::to_string(haul.handler->last().m_code) + " '" +
                   haul.handler->last().m_text + "'";
        }
        return destinationLeftAsItWas(mountPoint);
    });
    if (childAskedToSkip(outcome)) {
        GTEST_SKIP() << outcome.message;
    }
    EXPECT_EQ(0, outcome.signal) << "the child was ended by signal " << outcome.signal;
    EXPECT_EQ("", outcome.message);
}

TEST_F(FileStreamInKernel, CancelledInTheMiddleStopsThereAndLeavesNothingBehind) {
    ScratchDirectory dir;
    XRW_SKIP_UNLESS_SPACE(dir, 3 * 64 * MiB);
    const std::string content = patternBytes(64 * MiB, 13);
    writeFile(dir.file("src"), content);
    expectCancelledAtFirstProgress(dir, fileRecord(dir.file("src")), streamed(dir.file("dst")),
                                   [](std::uint64_t cancelledAt, std::uint64_t bytes) {
                                       // What was in flight when it was cancelled (a pipe and two
                                       // socket buffers) at most.
                                       EXPECT_LE(bytes, cancelledAt + 8 * MiB);
                                   });
}

} // namespace
