// SPDX-License-Identifier: Apache-2.0
// The shared Debian roots of the package-migration tests.
#include "tests/modules/packages/PackagesTestRoots.h"

#include "tests/support/HaulProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace XRWPackagesTest {

// Gives package tests disposable copies of a prepared Debian root and a text form of a root's
// package state that can be compared. A test asks skipReason() first, since copyOfTarget() needs
// the target directory on disk, then changes only its copy and hands it to remove().
const std::string roots = XRW_PACKAGES_TEST_ROOTS;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string skipReason() {
    if (::access((roots + "/skip").c_str(), F_OK) == 0) {
        return readFile(roots + "/skip");
    }
    // The skip marker was looked at first, so its reason wins even when the ready marker exists
    // too.
    if (::access((roots + "/ready").c_str(), F_OK) != 0) {
        return "the Debian roots were not made (run the xrw_packages_test_roots fixture)";
    }
    return std::string();
}

std::string copyOfTarget() {
    static std::atomic<int> copies{0};
    // The process id separates tests running at once, the counter separates copies within one
    // process: process 41 makes target-41-0, then target-41-1.
    const std::string copy =
        roots + "/target-" + std::to_string(::getpid()) + "-" + std::to_string(copies++);
    const auto copied = XRWTest::runProcess({"/bin/cp", "-a", roots + "/target", copy});
    EXPECT_EQ(copied.exitCode, 0) << copied.err;
    return copied.exitCode == 0 ? copy : std::string();
}

void remove(const std::string& copy) {
    if (!copy.empty()) {
        // Stays on the copy's own file system, so a mount left inside it is not emptied.
        XRWTest::runProcess({"/bin/rm", "-rf", "--one-file-system", copy});
    }
}

std::string state(const std::string& root, const std::string& leaveOut) {
    std::string text;
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"/usr/bin/dpkg-query", "--admindir=" + root + "/var/lib/dpkg",
                                   "-W", "-f",
                                   "${Package}:${Architecture} ${Version} ${db:Status-Abbrev}\\n"},
          std::vector<std::string>{"/usr/bin/apt-mark", "-o", "Dir=" + root, "showmanual"},
          std::vector<std::string>{"/usr/bin/apt-mark", "-o", "Dir=" + root, "showhold"}}) {
        const XRWTest::ProcessResult result = XRWTest::runProcess(argv);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::istringstream lines(result.out);
        std::string line;
        while (std::getline(lines, line)) {
            // A plain substring match on the whole line: "foo" also drops "libfoo:amd64".
            if (leaveOut.empty() || line.find(leaveOut) == std::string::npos) {
                text += line + "\n";
            }
        }
        // Ends each command's section even when it printed nothing, so a name moving from the
        // manual list to the hold list changes the text.
        text += "--\n";
    }
    return text;
}

} // namespace XRWPackagesTest
