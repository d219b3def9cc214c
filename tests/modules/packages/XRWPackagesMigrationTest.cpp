// SPDX-License-Identifier: Apache-2.0
// Whole package migrations through the xrw-haul runner between two Debian roots made once
// per test run (make-test-roots.sh): plan changes nothing, apply makes the target's packages,
// versions, marks and holds the source's, a package no archive has is reported and the rest
// applied, and dpkg's database stays sound.
#include "modules/packages/XRWPackageManifest.h"
#include "modules/packages/XRWPackageSystem.h"
#include "tests/modules/packages/PackagesTestRoots.h"
#include "tests/support/HaulProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using XRWPackagesTest::readFile;
using XRWPackagesTest::roots;
using XRWPackagesTest::state;

class PackagesMigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = XRWPackagesTest::skipReason();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        target = XRWPackagesTest::copyOfTarget();
        ASSERT_FALSE(target.empty());
    }
    void TearDown() override { XRWPackagesTest::remove(target); }

    // The runner with $TMPDIR in the test's scratch directory: a runner killed while it plans
    // leaves its overlay there, not in the host's /tmp.
    XRWTest::ProcessOptions runnerOptions() const {
        XRWTest::ProcessOptions options;
        options.environment.push_back("TMPDIR=" + scratch.path());
        return options;
    }

    XRWTest::ScratchDirectory scratch;
    XRWTest::ProcessResult haul(const std::vector<std::string>& destination,
                                const std::vector<std::string>& source = {}) {
        std::vector<std::string> argv = {
            XRW_HAUL_BINARY, "--json", "--module", XRW_PACKAGES_MODULE,         "run",
            "PkgMMigrate",   "apt",    "-s",       "root=" + roots + "/source", "-d",
            "root=" + target};
        for (const std::string& pair : source) {
            argv.push_back("-s");
            argv.push_back(pair);
        }
        for (const std::string& pair : destination) {
            argv.push_back("-d");
            argv.push_back(pair);
        }
        return XRWTest::runProcess(argv, runnerOptions());
    }

    std::string target;
};

TEST_F(PackagesMigrationTest, PlanChangesNothingAndApplyMakesTheTargetTheSource) {
    const std::string before = state(target);
    const std::string marker = target + ".started";
    std::ofstream(marker).put('\n');
    const auto planned = haul({"mode=plan", "sources=yes"}, {"debconf=yes"});
    ASSERT_EQ(planned.exitCode, 0) << planned.err << planned.out;
    EXPECT_EQ(state(target), before);
    // Neither side was written: no file of either root is newer than the haul's start.
    for (const std::string& root : {roots + "/source", target}) {
        const auto newer =
            XRWTest::runProcess({"/usr/bin/find", root, "-xdev", "-newer", marker, "-print"});
        EXPECT_EQ(newer.out, "") << root;
    }
    ::unlink(marker.c_str());
    EXPECT_NE(planned.out.find("\"unavailable\":\"1\""), std::string::npos) << planned.out;
    EXPECT_NE(planned.out.find("xrw-local-only:all=1.0"), std::string::npos) << planned.out;
    EXPECT_NE(planned.out.find("\\\"action\\\":\\\"hold\\\",\\\"package\\\":\\\"hello:amd64"),
              std::string::npos)
        << planned.out;

    const auto applied = haul({"mode=apply", "sources=yes", "debconf=yes"}, {"debconf=yes"});
    ASSERT_EQ(applied.exitCode, 0) << applied.err << applied.out;
    EXPECT_NE(applied.out.find("\"unavailable\":\"1\""), std::string::npos) << applied.out;
    EXPECT_EQ(state(target), state(roots + "/source", "xrw-local-only"));
    // The extra source and its keyring came along, the keyring with its mode.
    EXPECT_EQ(readFile(target + "/etc/apt/sources.list.d/extra.sources"),
              readFile(roots + "/source/etc/apt/sources.list.d/extra.sources"));
    struct stat info;
    ASSERT_EQ(::stat((target + "/etc/apt/keyrings/extra.gpg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
    // The debconf answer came along.
    EXPECT_NE(readFile(target + "/var/cache/debconf/config.dat")
                  .find("Name: xrw-test/answer\nTemplate: xrw-test/answer\nValue: carried\n"),
              std::string::npos);
    const auto audit =
        XRWTest::runProcess({"/usr/bin/dpkg", "--admindir=" + target + "/var/lib/dpkg", "--audit"});
    EXPECT_EQ(audit.exitCode, 0);
    EXPECT_EQ(audit.out, "");

    // A second apply finds nothing left to do.
    const auto again = haul({"mode=apply", "sources=yes"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("\"installed\":\"0\""), std::string::npos) << again.out;
}

// Whether a process holds dpkg's frontend lock in `root` (apt holds it for a whole
// transaction).
bool dpkgLocked(const std::string& root) {
    const int fd = ::open((root + "/var/lib/dpkg/lock-frontend").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// Whether dpkg has begun changing `root`: it journals each package in updates/ as it goes.
bool dpkgAtWork(const std::string& root) {
    DIR* updates = ::opendir((root + "/var/lib/dpkg/updates").c_str());
    bool found = false;
    while (const dirent* entry = updates ? ::readdir(updates) : nullptr) {
        found = found || entry->d_name[0] != '.';
    }
    if (updates) {
        ::closedir(updates);
    }
    return found;
}

// What the source reads from a real system is what the sink accepts and what the schema in
// docs/ describes: every installed package, the marks and holds the fixture set, the extra
// source and its keyring.
TEST_F(PackagesMigrationTest, TheSourcesManifestOfARealRootIsValidForTheSinkAndTheSchema) {
    XRW::XRWPackageManifest state;
    const XRW::XRWStatus status =
        XRW::XRWPackageSystem(roots + "/source").read(true, nullptr, &state);
    ASSERT_TRUE(status.ok()) << status.text();
    const std::string document = state.toJson();
    XRW::XRWPackageManifest parsed;
    const XRW::XRWStatus accepted = XRW::XRWPackageManifest::parse(document, &parsed);
    ASSERT_TRUE(accepted.ok()) << accepted.text();
    EXPECT_EQ(parsed.toJson(), document);
    const auto listed =
        XRWTest::runProcess({"/usr/bin/dpkg-query", "--admindir=" + roots + "/source/var/lib/dpkg",
                             "-W", "-f", "${db:Status-Status}\\n"});
    std::istringstream lines(listed.out);
    std::size_t installed = 0;
    for (std::string line; std::getline(lines, line);) {
        installed += line == "installed";
    }
    EXPECT_EQ(installed, parsed.m_packages.size());
    std::map<std::string, const XRW::XRWPackageManifest::Package*> byKey;
    for (const auto& package : parsed.m_packages) {
        byKey[package.key()] = &package;
    }
    ASSERT_TRUE(byKey.count("hello:amd64") && byKey.count("less:amd64") &&
                byKey.count("libzstd1:amd64") && byKey.count("libc6:i386"));
    EXPECT_TRUE(byKey["hello:amd64"]->m_hold && byKey["hello:amd64"]->m_manual);
    EXPECT_FALSE(byKey["less:amd64"]->m_manual);
    EXPECT_TRUE(byKey["libzstd1:amd64"]->m_manual);
    EXPECT_EQ(parsed.m_foreignArchitectures, std::vector<std::string>{"i386"});
    ASSERT_EQ(parsed.m_keyrings.size(), 1u); // the one source that names a keyring
    EXPECT_EQ(parsed.m_keyrings[0].m_path, "/etc/apt/keyrings/extra.gpg");
    EXPECT_EQ(parsed.m_keyrings[0].m_mode, 0444u);
    ASSERT_TRUE(parsed.m_debconf.has_value());
    EXPECT_NE(parsed.m_debconf->find("xrw-test/answer\tstring\tcarried"), std::string::npos);

    const auto probe = XRWTest::runProcess({"/usr/bin/python3", "-c", "import jsonschema"});
    if (probe.exitCode != 0) {
        GTEST_SKIP() << "python3's jsonschema is not installed: the schema is not checked";
    }
    const std::string file = target + ".manifest.json";
    std::ofstream(file) << document;
    const auto checked = XRWTest::runProcess(
        {"/usr/bin/python3", "-c",
         "import json, sys, jsonschema\n"
         "schema = json.load(open(sys.argv[1]))\n"
         "jsonschema.Draft202012Validator.check_schema(schema)\n"
         "jsonschema.Draft202012Validator(schema).validate(json.load(open(sys.argv[2])))\n",
         XRW_PACKAGES_SCHEMA, file});
    ::unlink(file.c_str());
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
}

TEST_F(PackagesMigrationTest, AnApplyThatFindsDpkgLockedWaitsThenFailsSayingWhoHoldsIt) {
    // The lock dpkg's frontends take, held by a child as another apt would hold it.
    const std::string before = state(target);
    const std::string path = target + "/var/lib/dpkg/lock-frontend";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int lock = ::open(path.c_str(), O_RDWR | O_CREAT, 0640);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        const char held = lock >= 0 && ::fcntl(lock, F_SETLK, &whole) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char held = 'n';
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(held, 'y');
    const auto applied = haul({"mode=apply", "lock-timeout=1"});
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(applied.exitCode, 1);
    EXPECT_NE(applied.err.find("is locked by process " + std::to_string(holder)), std::string::npos)
        << applied.err;
    EXPECT_EQ(state(target), before);
}

// SIGTERM cancels the run, SIGKILL ends the runner at once: either way the transaction
// running then is finished, never cut off.
TEST_F(PackagesMigrationTest, ApplyStoppedWhileDpkgWorksLeavesItSoundAndASecondApplyFinishes) {
    struct Case {
        int signal;
        int exitCode;
    };
    const Case cases[] = {{SIGTERM, 4}, {SIGKILL, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::strsignal(c.signal));
        if (c.signal != cases[0].signal) {
            XRWPackagesTest::remove(target);
            target = XRWPackagesTest::copyOfTarget();
            ASSERT_FALSE(target.empty());
        }
        XRWTest::ProcessOptions options = runnerOptions();
        bool caught = false;
        const std::string root = target;
        options.onStart = [&caught, root, &c](pid_t pid) {
            // The signal for the runner as soon as dpkg is unpacking into the target.
            for (int i = 0; i < 120000 && !caught; ++i) {
                caught = dpkgAtWork(root);
                if (!caught) {
                    ::usleep(1000);
                }
            }
            ::kill(pid, c.signal);
        };
        const std::vector<std::string> argv = {XRW_HAUL_BINARY,
                                               "--module",
                                               XRW_PACKAGES_MODULE,
                                               "run",
                                               "PkgMMigrate",
                                               "apt",
                                               "-s",
                                               "root=" + roots + "/source",
                                               "-d",
                                               "root=" + target,
                                               "-d",
                                               "mode=apply"};
        const auto stopped = XRWTest::runProcess(argv, options);
        ASSERT_TRUE(caught) << "dpkg never started in the target: " << stopped.err;
        EXPECT_EQ(stopped.exitCode, c.exitCode) << stopped.err;
        // A transaction that outlived the runner runs to its end without it.
        for (int i = 0; i < 1200 && dpkgLocked(target); ++i) {
            ::usleep(100000);
        }
        ASSERT_FALSE(dpkgLocked(target));
        auto audit = XRWTest::runProcess(
            {"/usr/bin/dpkg", "--admindir=" + target + "/var/lib/dpkg", "--audit"});
        EXPECT_EQ(audit.exitCode, 0);
        EXPECT_EQ(audit.out, "");
        // A second apply sets what the first did not get to: marks and holds.
        const auto again = haul({"mode=apply"});
        ASSERT_EQ(again.exitCode, 0) << again.err << again.out;
        audit = XRWTest::runProcess(
            {"/usr/bin/dpkg", "--admindir=" + target + "/var/lib/dpkg", "--audit"});
        EXPECT_EQ(audit.out, "");
        EXPECT_EQ(state(target), state(roots + "/source", "xrw-local-only"));
    }
}

} // namespace
