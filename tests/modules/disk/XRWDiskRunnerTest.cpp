// SPDX-License-Identifier: Apache-2.0
// The disk hauls through the xrw-haul runner, typed as a user types them: a V2V chain of
// formats compared by qemu's own tools, the refusals with their reason and status, and a
// haul cancelled by SIGTERM that leaves no temporary image and no qemu process.
#include "tests/modules/disk/DiskTestSupport.h"
#include "tests/support/HaulProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> haul(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {XRW_HAUL_BINARY, "--module", XRW_DISK_MODULE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

// Every name in `directory`, hidden ones (a temporary image) included.
std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class DiskRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = XRWTest::qemuMissing();
        if (!missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    std::string file(const std::string& name) const { return scratch.file(name); }
    XRWTest::ScratchDirectory scratch;
};

TEST_F(DiskRunnerTest, AV2VChainThroughTheRunnerKeepsTheGuestsContent) {
    ASSERT_EQ("", XRWTest::makeImage(
                      file("start.qcow2"), "qcow2", "256M",
                      {"write -P 0xab 1M 3M", "write -z 64M 1M", "write -P 0x5c 200M 512K"}));
    struct Step {
        const char* format;
        const char* extra; // a destination parameter, or ""
    };
    const Step steps[] = {{"vmdk", "subformat=streamOptimized"},
                          {"vhdx", ""},
                          {"vdi", ""},
                          {"raw", ""},
                          {"qcow2", "compat=1.1"}};
    std::string from = file("start.qcow2");
    std::string fromFormat = "qcow2";
    for (const Step& step : steps) {
        SCOPED_TRACE(step.format);
        const std::string to = file(std::string("step.") + step.format);
        std::vector<std::string> arguments = {"run",
                                              "MigrateV2V",
                                              "disk",
                                              "-s",
                                              "path=" + from,
                                              "-s",
                                              "format=" + fromFormat,
                                              "-s",
                                              "verify=yes",
                                              "-d",
                                              "path=" + to,
                                              "-d",
                                              std::string("format=") + step.format,
                                              "-d",
                                              "verify=yes"};
        if (*step.extra != '\0') {
            arguments.insert(arguments.end(), {"-d", step.extra});
        }
        const XRWTest::ProcessResult result = XRWTest::runProcess(haul(arguments));
        ASSERT_EQ(0, result.exitCode) << result.err;
        // The data moves, not the 256 MiB the guest sees (each format allocates in its own
        // cluster size, so the figure differs a little from step to step).
        const std::string::size_type at = result.out.find("hauled ");
        ASSERT_NE(std::string::npos, at) << result.out;
        const unsigned long long moved = std::stoull(result.out.substr(at + 7));
        EXPECT_GE(moved, 3670016u) << result.out;
        EXPECT_LE(moved, 16u << 20) << result.out;
        std::string difference;
        EXPECT_EQ(
            0, XRWTest::compareImages(file("start.qcow2"), "qcow2", to, step.format, &difference))
            << difference;
        from = to;
        fromFormat = step.format;
    }
}

TEST_F(DiskRunnerTest, RefusalsNameTheirReasonAndLeaveNoImage) {
    ASSERT_EQ("", XRWTest::makeImage(file("base.qcow2"), "qcow2", "64M", {"write 0 1M"}));
    ASSERT_EQ(0, XRWTest::runTool({"qemu-img", "create", "-f", "qcow2", "-F", "qcow2", "-b",
                                   file("base.qcow2"), file("child.qcow2")}));
    ASSERT_EQ("", XRWTest::makeImage(file("plain.qcow2"), "qcow2", "64M", {"write 0 1M"}));
    // A qcow2 magic and version, then a header whose offsets point nowhere.
    XRWTest::writeFile(file("corrupt.qcow2"),
                       std::string("QFI\xfb\0\0\0\3", 8) + std::string(504, '\xff'));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
        const char* error;
    };
    const Case cases[] = {
        {"a backing file",
         {"run", "MigrateV2V", "disk", "-s", "path=" + file("child.qcow2"), "-s", "format=qcow2",
          "-d", "path=" + file("out.vmdk"), "-d", "format=vmdk"},
         1,
         "backing"},
        {"no format given",
         {"run", "MigrateV2V", "disk", "-s", "path=" + file("plain.qcow2"), "-d",
          "path=" + file("out.vmdk"), "-d", "format=vmdk"},
         2,
         "missing required parameter 'format'"},
        {"a format qemu is not asked to guess",
         {"run", "MigrateV2V", "disk", "-s", "path=" + file("plain.qcow2"), "-s", "format=auto",
          "-d", "path=" + file("out.vmdk"), "-d", "format=vmdk"},
         2,
         "'auto' is not one of the choices"},
        {"a corrupt qcow2 header",
         {"run", "MigrateV2V", "disk", "-s", "path=" + file("corrupt.qcow2"), "-s", "format=qcow2",
          "-d", "path=" + file("out.vmdk"), "-d", "format=vmdk"},
         1,
         "corrupt.qcow2"},
    };
    const std::vector<std::string> before = entries(scratch.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const XRWTest::ProcessResult result = XRWTest::runProcess(haul(c.arguments));
        EXPECT_EQ(c.exitCode, result.exitCode) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(c.error)) << result.err;
        EXPECT_EQ(before, entries(scratch.path()));
        EXPECT_TRUE(XRWTest::qemuChildren().empty());
    }
}

TEST_F(DiskRunnerTest, ASignalMidMigrationLeavesNoTemporaryAndNoQemu) {
    // Enough data that the haul is still moving when the signal comes.
    ASSERT_EQ("", XRWTest::makeImage(file("big.qcow2"), "qcow2", "2G", {"write -P 0x11 0 768M"}));
    const std::vector<std::string> before = entries(scratch.path());
    // The runner's qemu-nbd serves from a socket directory under its TMPDIR: a directory of
    // this test's, so its children are found by name and its leftovers seen.
    XRWTest::ScratchDirectory temporary;
    XRWTest::ProcessOptions options;
    options.environment = {"TMPDIR=" + temporary.path()};
    std::atomic<pid_t> pid{0};
    options.onStart = [&pid](pid_t started) { pid = started; };
    std::thread signaller([&pid] {
        for (int wait = 0; wait < 200 && pid.load() == 0; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ::kill(pid.load(), SIGTERM);
    });
    const XRWTest::ProcessResult result = XRWTest::runProcess(
        haul({"run", "MigrateV2V", "disk", "-s", "path=" + file("big.qcow2"), "-s", "format=qcow2",
              "-d", "path=" + file("out.vhdx"), "-d", "format=vhdx"}),
        options);
    signaller.join();
    if (result.exitCode == 0) {
        GTEST_SKIP() << "the migration ended before the signal came";
    }
    EXPECT_EQ(4, result.exitCode) << result.err;
    EXPECT_EQ(before, entries(scratch.path()));
    // No qemu child of the runner's is left, nor its socket directory.
    std::string processes;
    XRWTest::runTool({"pgrep", "-f", "-a", temporary.path()}, &processes);
    EXPECT_EQ("", processes);
    EXPECT_TRUE(entries(temporary.path()).empty());
}

} // namespace
