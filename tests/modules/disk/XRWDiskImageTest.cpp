// SPDX-License-Identifier: Apache-2.0
// Disk images moved through qemu-nbd children with real images made by qemu's tools:
// conversions compared with qemu-img compare, a sparse image moving only its data, the
// refusals of unsafe images, cancellation, and failed NBD completions.
#include "modules/disk/XRWDiskImageInfo.h"
#include "modules/disk/XRWDiskNbdClient.h"
#include "modules/disk/XRWDiskNbdServer.h"
#include "modules/disk/XRWDiskSink.h"
#include "modules/disk/XRWDiskSource.h"
#include "tests/fs/FsTestSupport.h"
#include "tests/modules/disk/DiskTestSupport.h"
#include "tests/support/HaulProcess.h"
#include "xrw/fs/XRWCleanupRegistry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <set>
#include <sys/mount.h>
#include <unistd.h>

namespace {

using namespace XRWTest;

class XRWDiskImage : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = qemuMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    void TearDown() override {
        EXPECT_TRUE(qemuChildren().empty()) << "a qemu child was left running";
    }
    ScratchDirectory m_dir;
};

// Data at both ends and in the middle, a zeroed range and a hole between.
const std::vector<std::string> someData = {"write -P 0xa5 0 1M", "write -P 0x3c 5M 3M",
                                           "write -z 9M 2M", "write -P 0x11 63M 1M"};

TEST_F(XRWDiskImage, ChainOfFormatsKeepsTheGuestContent) {
    const std::string start = m_dir.file("start.qcow2");
    ASSERT_EQ(makeImage(start, "qcow2", "64M", someData), "");
    struct Step {
        const char* format;
        const char* subformat;
    } chain[] = {{"vmdk", ""}, {"vhdx", ""}, {"raw", ""},
                 {"vpc", ""},  {"vdi", ""},  {"vmdk", "streamOptimized"},
                 {"qcow2", ""}};
    std::string from = start;
    std::string fromFormat = "qcow2";
    int index = 0;
    for (const Step& step : chain) {
        SCOPED_TRACE(std::string(step.format) + " " + step.subformat);
        const std::string to = m_dir.file("step" + std::to_string(index++) + "." + step.format);
        XRW::XRWDiskSourceOptions source = imageSource(from, fromFormat);
        source.m_verify = true;
        XRW::XRWDiskSinkOptions sink = imageSink(to, step.format);
        sink.m_subformat = step.subformat;
        sink.m_verify = true;
        DiskRun run = runDisk(source, sink);
        ASSERT_TRUE(run.ok()) << run.describe();
        EXPECT_EQ(run.sinkResults["verified"], "yes");
        EXPECT_EQ(run.sinkResults["virtual-size"], std::to_string(64 << 20));
        std::string differences;
        EXPECT_EQ(compareImages(start, "qcow2", to, step.format, &differences), 0) << differences;
        from = to;
        fromFormat = step.format;
    }
    // Nothing but the images is left beside them.
    for (const std::string& name : m_dir.entries()) {
        EXPECT_EQ(name.find(".xrw-"), std::string::npos) << name;
    }
}

TEST_F(XRWDiskImage, SparseImageMovesOnlyItsData) {
    // 20 GiB of virtual disk with 100 MiB of data in five places.
    const std::string start = m_dir.file("big.qcow2");
    std::vector<std::string> writes;
    for (int i = 0; i < 5; ++i) {
        writes.push_back("write -P " + std::to_string(0x10 + i) + " " + std::to_string(i * 4) +
                         "G 20M");
    }
    ASSERT_EQ(makeImage(start, "qcow2", "20G", writes), "");
    const std::string copy = m_dir.file("copy.qcow2");
    std::uint64_t lastDone = 0, lastTotal = 0;
    DiskRun run = runDisk(imageSource(start, "qcow2"), imageSink(copy, "qcow2"), nullptr,
                          [&](std::uint64_t done, std::uint64_t total) {
                              lastDone = done;
                              lastTotal = total;
                          });
    ASSERT_TRUE(run.ok()) << run.describe();
    const std::uint64_t data = 100u << 20;
    EXPECT_EQ(run.expected, data);
    EXPECT_EQ(run.sourceResults["data-bytes"], std::to_string(data));
    EXPECT_EQ(run.sourceResults["bytes"], std::to_string(data));
    EXPECT_EQ(run.sinkResults["bytes"], std::to_string(data));
    EXPECT_EQ(run.sourceResults["virtual-size"], std::to_string(20ull << 30));
    // The channel carried the data and a few hundred bytes of records, not 20 GiB.
    EXPECT_GE(run.stream.channelBytes, data);
    EXPECT_LT(run.stream.channelBytes, data + (64u << 10));
    // Progress ended at the completed data bytes of a known total.
    EXPECT_EQ(lastDone, data);
    EXPECT_EQ(lastTotal, data);
    std::string differences;
    EXPECT_EQ(compareImages(start, "qcow2", copy, "qcow2", &differences), 0) << differences;
}

TEST_F(XRWDiskImage, UnsafeOrBrokenImagesAreRefusedWithTheReason) {
    const std::string base = m_dir.file("base.qcow2");
    ASSERT_EQ(makeImage(base, "qcow2", "16M", {"write -P 0x77 0 1M"}), "");
    const std::string backed = m_dir.file("backed.qcow2");
    ASSERT_EQ(
        runTool({"qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2", backed}), 0);
    const std::string corrupt = m_dir.file("corrupt.qcow2");
    ASSERT_EQ(makeImage(corrupt, "qcow2", "16M", {"write -P 0x77 0 1M"}), "");
    {
        // A cluster size of 2^40 in the header: qemu refuses the image.
        int fd = ::open(corrupt.c_str(), O_WRONLY | O_CLOEXEC);
        const unsigned char bits[4] = {0, 0, 0, 40};
        ASSERT_EQ(::pwrite(fd, bits, 4, 20), 4);
        ::close(fd);
    }
    const std::string raw = m_dir.file("disk.raw");
    writeFile(raw, patternBytes(1 << 20));
    const std::string flatDescriptor = m_dir.file("flat.vmdk");
    // A vmdk descriptor whose extent is a host file named by absolute path.
    writeFile(flatDescriptor, "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                              "createType=\"monolithicFlat\"\n\nRW 2048 FLAT \"" +
                                  raw + "\" 0\n\nddb.virtualHWVersion = \"4\"\n");
    struct Case {
        const char* name;
        std::string path;
        const char* format;
        std::uint64_t limit;
        const char* reason;
    } cases[] = {
        {"backing file", backed, "qcow2", 0, "has a backing file"},
        {"corrupt header", corrupt, "qcow2", 0, "cannot open the image as qcow2"},
        {"raw without a format", raw, "", 0, "no image format given"},
        {"raw named as qcow2", raw, "qcow2", 0, "cannot open the image as qcow2"},
        {"unknown format", raw, "json", 0, "is not supported"},
        {"vmdk descriptor naming a host file", flatDescriptor, "vmdk", 0, "not a single-file vmdk"},
        {"larger than the limit", base, "qcow2", 8u << 20, "more than the limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = m_dir.file("out.qcow2");
        XRW::XRWDiskSourceOptions source = imageSource(c.path, c.format);
        if (c.limit != 0) {
            source.m_maxVirtualSize = c.limit;
        }
        DiskRun run = runDisk(source, imageSink(target, "qcow2"));
        EXPECT_NE(run.sourceOpen.find(c.reason), std::string::npos) << run.sourceOpen;
        EXPECT_FALSE(exists(target));
        for (const std::string& name : m_dir.entries()) {
            EXPECT_EQ(name.find(".xrw-"), std::string::npos) << name;
        }
        EXPECT_TRUE(qemuChildren().empty());
    }
}

TEST(XRWDiskImageInfo, DescriptionsOfUnsafeImagesAreRefused) {
    // What qemu-img info says about images that must not be opened, as JSON.
    const std::string plain = R"({"format": "qcow2", "virtual-size": 1048576, "actual-size": 4096,
        "filename": "/dev/fd/3"})";
    struct Case {
        const char* name;
        std::string json;
        const char* format;
        const char* reason; // "" when accepted
    } cases[] = {
        {"a plain image", plain, "qcow2", ""},
        {"another format than asked", plain, "vmdk", "not as vmdk"},
        {"a backing file", R"({"format": "qcow2", "virtual-size": 1,
            "backing-filename": "/etc/shadow"})",
         "qcow2", "has a backing file ('/etc/shadow')"},
        {"an external data file", R"({"format": "qcow2", "virtual-size": 1,
            "format-specific": {"type": "qcow2", "data": {"data-file": "/dev/sda"}}})",
         "qcow2", "external file"},
        {"marked corrupt", R"({"format": "qcow2", "virtual-size": 1,
            "format-specific": {"type": "qcow2", "data": {"corrupt": true}}})",
         "qcow2", "marked corrupt"},
        {"an extent elsewhere", R"({"format": "vmdk", "virtual-size": 1,
            "format-specific": {"type": "vmdk", "data": {"extents": [
                {"filename": "/dev/fd/3"}, {"filename": "/var/lib/secret.vmdk"}]}}})",
         "vmdk", "extent in another file"},
        {"no size", R"({"format": "raw"})", "raw", "no virtual size"},
        {"a negative size", R"({"format": "raw", "virtual-size": -5})", "raw", "no virtual size"},
        {"above the limit", R"({"format": "raw", "virtual-size": 1099511627777})", "raw",
         "more than the limit"},
        {"not JSON", "qemu-img: something", "raw", "no readable description"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XRW::XRWDiskImageInfo info;
        XRW::XRWStatus status =
            XRW::XRWDiskImageInfo::check(c.json, c.format, 1ull << 40, "the image", info);
        if (*c.reason == '\0') {
            EXPECT_TRUE(status.ok()) << status.text();
            EXPECT_EQ(info.m_virtualSize, 1048576u);
            continue;
        }
        EXPECT_FALSE(status.ok());
        EXPECT_NE(status.text().find(c.reason), std::string::npos) << status.text();
    }
}

TEST_F(XRWDiskImage, DestinationOptionsQemuMustNotSeeAreRefused) {
    struct Case {
        const char* name;
        const char* format;
        const char* subformat;
        const char* preallocation;
        std::uint64_t cluster;
        const char* reason;
    } cases[] = {
        {"a subformat of several files", "vmdk", "monolithicFlat", "", 0, "subformat"},
        {"an option smuggled after a comma", "qcow2", "", "off,backing_file=/etc/passwd", 0,
         "preallocation"},
        {"a cluster size raw has not", "raw", "", "", 65536, "cluster size"},
        {"no format", "", "", "", 0, "no image format given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XRW::XRWDiskSinkOptions options = imageSink(m_dir.file("new.img"), c.format);
        options.m_subformat = c.subformat;
        options.m_preallocation = c.preallocation;
        options.m_clusterSize = c.cluster;
        boost::intrusive_ptr<XRW::XRWCancellation> token(new XRW::XRWCancellation());
        XRW::XRWDiskSink sink;
        XRW::XRWStatus status = sink.open(options, *token);
        EXPECT_FALSE(status.ok());
        EXPECT_NE(status.text().find(c.reason), std::string::npos) << status.text();
        sink.close();
        EXPECT_TRUE(m_dir.entries().empty());
    }
}

TEST_F(XRWDiskImage, CancelOrDeadlineMidTransferLeavesNoTemporaryAndNoQemu) {
    const std::string start = m_dir.file("start.raw");
    ASSERT_EQ(makeImage(start, "raw", "256M", {"write -P 0x42 0 256M"}), "");
    const int registered = XRW::XRWCleanupRegistry::size();
    struct Case {
        const char* format;
        bool deadline; // else cancelled at the first report past 16 MiB
    } cases[] = {{"qcow2", false}, {"vmdk", false}, {"vhdx", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.deadline ? " deadline" : " cancelled"));
        const std::string target = m_dir.file(std::string("out.") + c.format);
        boost::intrusive_ptr<XRW::XRWCancellation> token(new XRW::XRWCancellation());
        std::set<int> qemuSeen;
        bool armed = false;
        DiskRun run = runDisk(imageSource(start, "raw"), imageSink(target, c.format), token,
                              [&](std::uint64_t done, std::uint64_t) {
                                  for (int pid : qemuChildren()) {
                                      qemuSeen.insert(pid);
                                  }
                                  if (done < (16u << 20)) {
                                      return;
                                  }
                                  if (!c.deadline) {
                                      token->cancel();
                                  } else if (!armed) {
                                      armed = true;
                                      token->expireAfter(std::chrono::milliseconds(20));
                                  }
                              });
        EXPECT_TRUE(token->isCancelled());
        EXPECT_EQ(token->reason(), c.deadline ? XRW::XRWCancellation::Reason::TimedOut
                                              : XRW::XRWCancellation::Reason::Cancelled);
        EXPECT_FALSE(run.stream.ok()) << run.describe();
        EXPECT_EQ(qemuSeen.size(), 2u) << "a qemu-nbd for each side was expected while it ran";
        EXPECT_TRUE(qemuChildren().empty());
        EXPECT_EQ(m_dir.entries(), std::set<std::string>{"start.raw"});
        EXPECT_EQ(XRW::XRWCleanupRegistry::size(), registered);
    }
}

TEST_F(XRWDiskImage, WriteThatFailsAtTheServerFailsTheClient) {
    // The image's file lives on a 4 MiB tmpfs: writes past that fail in qemu-nbd, and the
    // failed completions must reach the caller, not only the ones issued.
    const std::string mountPoint = m_dir.file("small");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    ChildOutcome outcome = runInChild([&](const std::function<void()>&) -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("xrwtest", mountPoint.c_str(), "tmpfs", 0, "size=4m") != 0) {
            return "skip: cannot mount a tmpfs in a private namespace";
        }
        const std::string image = mountPoint + "/disk.raw";
        int fd = ::open(image.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, 64 << 20) != 0) {
            return "cannot make the image";
        }
        boost::intrusive_ptr<XRW::XRWCancellation> token(new XRW::XRWCancellation());
        XRW::XRWDiskNbdServer server;
        XRW::XRWStatus status = server.start(fd, "raw", true, token);
        if (!status.ok()) {
            return "server: " + status.text();
        }
        XRW::XRWDiskNbdClient client;
        status = client.connect(server.socketPath());
        if (!status.ok()) {
            return "connect: " + status.text();
        }
        std::string block(1 << 20, 'x');
        XRW::XRWStatus written;
        for (int i = 0; i < 16 && written.ok(); ++i) {
            written = client.write(block.data(), block.size(), std::uint64_t(i) << 20);
        }
        if (written.ok()) {
            written = client.flush();
        }
        if (written.ok()) {
            return "16 MiB written into a 4 MiB file system reported success";
        }
        if (client.completedBytes() > (4u << 20)) {
            return "more bytes reported complete than fit: " +
                   std::to_string(client.completedBytes());
        }
        if (written.text().find("No space left") == std::string::npos) {
            return "the failure does not say why: " + written.text();
        }
        return "";
    });
    if (childAskedToSkip(outcome)) {
        GTEST_SKIP() << outcome.message;
    }
    EXPECT_EQ(outcome.message, "");
}

TEST_F(XRWDiskImage, DestinationWithoutRoomIsRefusedBeforeTheFirstByte) {
    const std::string mountPoint = m_dir.file("small");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0700), 0);
    // The tmpfs holds 6 MiB; the disk is 64 MiB.
    struct Case {
        const char* name;
        const char* data;
        const char* preallocation;
        const char* format;
    } cases[] = {
        {"data larger than the free space", "write -P 0x42 0 8M", "", "qcow2"},
        {"little data, preallocated whole", "write -P 0x42 0 1M", "full", "raw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string start = m_dir.file("start.qcow2");
        ::unlink(start.c_str());
        ASSERT_EQ(makeImage(start, "qcow2", "64M", {c.data}), "");
        ChildOutcome outcome = runInChild([&](const std::function<void()>&) -> std::string {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("xrwtest", mountPoint.c_str(), "tmpfs", 0, "size=6m") != 0) {
                return "skip: cannot mount a tmpfs in a private namespace";
            }
            XRW::XRWDiskSinkOptions sink = imageSink(mountPoint + "/out.img", c.format);
            sink.m_preallocation = c.preallocation;
            DiskRun run = runDisk(imageSource(start, "qcow2"), sink);
            if (run.ok()) {
                return "a disk that cannot fit was written";
            }
            if (run.stream.receiveError.find("not enough free space") == std::string::npos) {
                return "not refused for its space: " + run.describe();
            }
            if (!ScratchDirectory::entriesOf(mountPoint).empty()) {
                return "something was left in the destination directory";
            }
            return "";
        });
        if (childAskedToSkip(outcome)) {
            GTEST_SKIP() << outcome.message;
        }
        EXPECT_EQ(outcome.message, "");
    }
}

TEST_F(XRWDiskImage, KilledServerFailsReadsAndWrites) {
    const std::string image = m_dir.file("disk.qcow2");
    ASSERT_EQ(makeImage(image, "qcow2", "64M", {"write -P 1 0 8M"}), "");
    struct Case {
        const char* name;
        bool writing;
    } cases[] = {{"read", false}, {"write", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        boost::intrusive_ptr<XRW::XRWCancellation> token(new XRW::XRWCancellation());
        XRW::XRWDiskNbdServer server;
        ASSERT_TRUE(server.start(fd, "qcow2", c.writing, token).ok());
        XRW::XRWDiskNbdClient client;
        ASSERT_TRUE(client.connect(server.socketPath()).ok());
        ::kill(server.pid(), SIGKILL);
        std::string block(1 << 20, 'y');
        XRW::XRWStatus status;
        if (c.writing) {
            for (int i = 0; i < 8 && status.ok(); ++i) {
                status = client.write(block.data(), block.size(), std::uint64_t(i) << 20);
            }
            if (status.ok()) {
                status = client.flush();
            }
        } else {
            status = client.read(&block[0], block.size(), 0);
        }
        EXPECT_FALSE(status.ok());
        EXPECT_FALSE(status.text().empty());
        client.close();
        server.kill();
        ::close(fd);
    }
}

} // namespace
