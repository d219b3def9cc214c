// SPDX-License-Identifier: Apache-2.0
// Block devices as sources and sinks, on loop devices the tests set up: a partitioned disk
// with ext4 and vfat moved to images and compared with qemu-img compare, an image written
// onto a device, and the refusals of devices in use or too small.
#include "modules/disk/XRWDiskSink.h"
#include "modules/disk/XRWDiskSource.h"
#include "tests/fs/FsTestSupport.h"
#include "tests/modules/disk/DiskTestSupport.h"
#include "tests/support/HaulProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <sys/mount.h>
#include <unistd.h>

namespace {

using namespace XRWTest;

const std::uint64_t diskSize = 64u << 20;

class XRWDiskDevice : public ::testing::Test {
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
    // A loop device of `size` bytes, or a skip with the reason.
    std::unique_ptr<LoopDevice> loop(const std::string& name, std::uint64_t size) {
        std::unique_ptr<LoopDevice> device(new LoopDevice(m_dir.path(), name, size));
        return device;
    }
    ScratchDirectory m_dir;
};

// Fills a device with 0xff, so that a hole written as nothing would show.
void fillWithOnes(const std::string& device, std::uint64_t size) {
    int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string ones(1 << 20, '\xff');
    for (std::uint64_t at = 0; at < size; at += ones.size()) {
        ASSERT_EQ(::pwrite(fd, ones.data(), ones.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(ones.size()));
    }
    ::fsync(fd);
    ::close(fd);
}

TEST_F(XRWDiskDevice, PartitionedDiskToImagesComparesEqual) {
    auto device = loop("p2v.disk", diskSize);
    if (!device->made()) {
        GTEST_SKIP() << device->why();
    }
    const std::string filled = fillWithFileSystems(*device);
    if (filled.compare(0, 5, "skip:") == 0) {
        GTEST_SKIP() << filled;
    }
    ASSERT_EQ(filled, "");
    struct Case {
        const char* format;
        const char* subformat;
    } cases[] = {{"qcow2", ""}, {"vmdk", ""}, {"vmdk", "streamOptimized"}, {"vhdx", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + c.subformat);
        const std::string image = m_dir.file(std::string("p2v-") + c.subformat + "." + c.format);
        XRW::XRWDiskSourceOptions source = deviceSource(device->device());
        source.m_verify = true;
        XRW::XRWDiskSinkOptions sink = imageSink(image, c.format);
        sink.m_subformat = c.subformat;
        sink.m_verify = true;
        DiskRun run = runDisk(source, sink);
        ASSERT_TRUE(run.ok()) << run.describe();
        EXPECT_EQ(run.sinkResults["verified"], "yes");
        std::string differences;
        EXPECT_EQ(compareImages(device->device(), "raw", image, c.format, &differences), 0)
            << differences;
        // The file systems' empty space went as zero runs, not through the channel.
        EXPECT_LT(run.stream.channelBytes, diskSize / 2);
        EXPECT_GT(run.stream.channelBytes, 3u << 20); // the ext4 file of 3 MiB at least
    }
}

TEST_F(XRWDiskDevice, ImageOntoDeviceComparesEqualAndZeroesItsHoles) {
    auto device = loop("v2p.disk", diskSize);
    if (!device->made()) {
        GTEST_SKIP() << device->why();
    }
    fillWithOnes(device->device(), diskSize);
    const std::string image = m_dir.file("start.qcow2");
    ASSERT_EQ(makeImage(image, "qcow2", "64M",
                        {"write -P 0xa5 0 1M", "write -P 0x3c 5M 3M", "write -z 9M 2M",
                         "write -P 0x11 63M 1M"}),
              "");
    XRW::XRWDiskSourceOptions source = imageSource(image, "qcow2");
    source.m_verify = true;
    XRW::XRWDiskSinkOptions sink = deviceSink(device->device());
    sink.m_verify = true;
    DiskRun run = runDisk(source, sink);
    ASSERT_TRUE(run.ok()) << run.describe();
    EXPECT_EQ(run.sinkResults["verified"], "yes");
    EXPECT_EQ(run.sinkResults["bytes"], std::to_string(5u << 20));
    std::string differences;
    EXPECT_EQ(compareImages(image, "qcow2", device->device(), "raw", &differences), 0)
        << differences;
}

TEST_F(XRWDiskDevice, TargetSmallerThanTheImageIsRefusedUnwritten) {
    auto device = loop("small.disk", diskSize / 2);
    if (!device->made()) {
        GTEST_SKIP() << device->why();
    }
    fillWithOnes(device->device(), diskSize / 2);
    const std::string image = m_dir.file("start.qcow2");
    ASSERT_EQ(makeImage(image, "qcow2", "64M", {"write -P 0xa5 0 1M"}), "");
    DiskRun run = runDisk(imageSource(image, "qcow2"), deviceSink(device->device()));
    EXPECT_FALSE(run.stream.ok());
    EXPECT_NE(run.stream.receiveError.find("too small"), std::string::npos) << run.describe();
    // Not a byte was written: the device still reads as ones.
    std::string first(1 << 20, '\0');
    int fd = ::open(device->device().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, &first[0], first.size(), 0), static_cast<ssize_t>(first.size()));
    ::close(fd);
    EXPECT_EQ(first, std::string(1 << 20, '\xff'));
}

TEST_F(XRWDiskDevice, MountedDeviceIsRefusedAsTheMountAllows) {
    auto device = loop("mounted.disk", diskSize);
    if (!device->made()) {
        GTEST_SKIP() << device->why();
    }
    const std::string filled = fillWithFileSystems(*device);
    if (filled.compare(0, 5, "skip:") == 0) {
        GTEST_SKIP() << filled;
    }
    ASSERT_EQ(filled, "");
    const std::string point = m_dir.file("mnt");
    ASSERT_EQ(::mkdir(point.c_str(), 0700), 0);
    struct Case {
        const char* name;
        unsigned long flags;
        bool sourceAllowed;
        const char* reason;
    } cases[] = {
        {"read-write", 0, false, "mounted read-write"},
        {"read-only", MS_RDONLY, true, "mounted read-only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mount lives in a private namespace of a child, where the checks run too.
        ChildOutcome outcome = runInChild([&](const std::function<void()>&) -> std::string {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(device->partition(1).c_str(), point.c_str(), "ext4", c.flags, nullptr) !=
                    0) {
                return "skip: cannot mount the partition in a private namespace";
            }
            boost::intrusive_ptr<XRW::XRWCancellation> token(new XRW::XRWCancellation());
            std::string problems;
            for (const std::string& path : {device->device(), device->partition(1)}) {
                XRW::XRWDiskSource source;
                XRW::XRWStatus read = source.open(deviceSource(path), *token);
                if (read.ok() != c.sourceAllowed) {
                    problems +=
                        "reading " + path + ": " + (read.ok() ? "allowed" : read.text()) + "; ";
                }
                if (!read.ok() && read.text().find(c.reason) == std::string::npos) {
                    problems += "reading " + path + " without the reason: " + read.text() + "; ";
                }
                XRW::XRWDiskSink sink;
                XRW::XRWStatus written = sink.open(deviceSink(path), *token);
                if (written.ok() || written.text().find(c.reason) == std::string::npos) {
                    problems += "writing " + path + ": " +
                                (written.ok() ? "allowed" : written.text()) + "; ";
                }
            }
            ::umount(point.c_str());
            return problems;
        });
        if (childAskedToSkip(outcome)) {
            GTEST_SKIP() << outcome.message;
        }
        EXPECT_EQ(outcome.message, "");
    }
}

TEST_F(XRWDiskDevice, DeviceHeldByDeviceMapperIsRefused) {
    auto device = loop("held.disk", diskSize);
    if (!device->made()) {
        GTEST_SKIP() << device->why();
    }
    const std::string name = "xrw-test-" + std::to_string(::getpid());
    std::string output;
    if (runTool({"dmsetup", "create", name, "--table",
                 "0 " + std::to_string(diskSize / 512) + " linear " + device->device() + " 0"},
                &output) != 0) {
        GTEST_SKIP() << "device-mapper is not available here: " << output;
    }
    boost::intrusive_ptr<XRW::XRWCancellation> token(new XRW::XRWCancellation());
    XRW::XRWDiskSource source;
    XRW::XRWStatus read = source.open(deviceSource(device->device()), *token);
    XRW::XRWDiskSink sink;
    XRW::XRWStatus written = sink.open(deviceSink(device->device()), *token);
    source.close();
    sink.close();
    runTool({"dmsetup", "remove", name});
    EXPECT_FALSE(read.ok());
    EXPECT_NE(read.text().find("is held by dm-"), std::string::npos) << read.text();
    EXPECT_FALSE(written.ok());
    EXPECT_NE(written.text().find("is held by dm-"), std::string::npos) << written.text();
}

} // namespace
