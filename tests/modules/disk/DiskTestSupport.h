// SPDX-License-Identifier: Apache-2.0
// Helpers of the disk-module tests: images made and compared by qemu's own tools, loop
// devices set up by the test, the qemu children of this process, and one source-to-sink run.
#pragma once

#include "modules/disk/XRWDiskSinkOptions.h"
#include "modules/disk/XRWDiskSourceOptions.h"
#include "tests/support/StreamPair.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace XRWTest {

// "" when qemu-img, qemu-nbd and qemu-io can be run, else why not.
std::string qemuMissing();

// Runs a tool and returns its exit code; `output` gets standard output and error together.
int runTool(const std::vector<std::string>& argv, std::string* output = nullptr);

// Makes an image of `format` and `size` at `path` with qemu-img create, then runs each
// qemu-io command (e.g. "write -P 0xab 1M 2M", "write -z 8M 1M") on it. "" or what failed.
std::string makeImage(const std::string& path, const std::string& format, const std::string& size,
                      const std::vector<std::string>& writes = {});
// qemu-img compare -f FA -F FB: 0 when the guest-visible contents are equal; `output` says
// where they differ.
int compareImages(const std::string& a, const std::string& formatA, const std::string& b,
                  const std::string& formatB, std::string* output = nullptr);

// The pids of the processes whose parent is this process and whose name starts "qemu".
std::vector<int> qemuChildren();

// A loop device over a sparse file of `size` bytes in `directory`, detached (and the file
// removed) when the object goes. made() is false, with the reason in why(), where losetup
// cannot attach one here (no loop driver, no permission, a container without /dev/loop*).
class LoopDevice {
public:
    LoopDevice(const std::string& directory, const std::string& name, std::uint64_t size);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool made() const { return !m_device.empty(); }
    const std::string& why() const { return m_why; }
    const std::string& device() const { return m_device; }
    // The device of partition `number` once partitions were made (losetup -P).
    std::string partition(int number) const { return m_device + "p" + std::to_string(number); }

private:
    std::string m_backing;
    std::string m_device;
    std::string m_why;
};

// Gives the loop device a partition table of two partitions (sfdisk), an ext4 file system
// on the first and a vfat one on the second, each holding files written by mounting it in a
// private mount namespace in a child (the vfat one stays empty on a kernel without vfat). "" or why
// it could not ("skip: ..." when a tool or the mount is missing).
std::string fillWithFileSystems(const LoopDevice& device);

// The outcome of one source-to-sink run: the open statuses and the stream's outcome.
struct DiskRun {
    std::string sourceOpen; // "" when open succeeded, else its text
    std::string sinkOpen;
    StreamPairOutcome stream;
    std::uint64_t expected = 0; // the source's expectedSize()
    std::map<std::string, std::string> sourceResults;
    std::map<std::string, std::string> sinkResults;
    bool ok() const { return sourceOpen.empty() && sinkOpen.empty() && stream.ok(); }
    std::string describe() const;
};

// Opens a source and a sink with these options on one token, runs them (runStreamPair),
// gathers the results and closes both. `onSinkProgress` may cancel `cancellation`.
DiskRun runDisk(const XRW::XRWDiskSourceOptions& source, const XRW::XRWDiskSinkOptions& sink,
                boost::intrusive_ptr<XRW::XRWCancellation> cancellation =
                    boost::intrusive_ptr<XRW::XRWCancellation>(),
                std::function<void(std::uint64_t, std::uint64_t)> onSinkProgress = nullptr);

XRW::XRWDiskSourceOptions imageSource(const std::string& path, const std::string& format);
XRW::XRWDiskSourceOptions deviceSource(const std::string& path);
XRW::XRWDiskSinkOptions imageSink(const std::string& path, const std::string& format);
XRW::XRWDiskSinkOptions deviceSink(const std::string& path);

} // namespace XRWTest
