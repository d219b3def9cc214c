// SPDX-License-Identifier: Apache-2.0
// The package manifest as hostile input, Debian's syntax and version order, and the plan
// made from two states: no system needed.
#include "modules/packages/XRWPackageManifest.h"
#include "modules/packages/XRWPackagePlan.h"
#include "modules/packages/XRWPackageSystem.h"
#include "tests/support/HaulProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace XRW;

// Exercises the package code at four levels: parsing a manifest text, judging single names, paths
// and versions, planning from two manifests built in memory, and opening roots that hold no dpkg
// database. Most hostile cases are this accepted text with one substring changed by replaced(), so
// a refusal can be traced to that change. Only the last suite touches the file system, inside a
// scratch directory.
const std::string good = R"({"format":"xrw-packages","version":1,"architecture":"amd64",
  "foreign_architectures":["i386"],
  "packages":[{"name":"hello","architecture":"amd64","version":"2.10-3","manual":true,"hold":true}],
  "sources":[{"name":"extra.sources","content":"Types: deb\n"}],
  "keyrings":[{"path":"/etc/apt/keyrings/extra.gpg","mode":384,"content_base64":"AAEC"}]})";

// Changes only the first match in a fresh copy of the good text, so a pattern must be long enough
// to hit the intended place. If it is not found, the test fails and the unchanged text is
// returned.
std::string replaced(const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(PackageManifestTest, ReadsAWellFormedDocumentAndWritesItBack) {
    XRWPackageManifest manifest;
    const XRWStatus status = XRWPackageManifest::parse(good, &manifest);
    ASSERT_TRUE(status.ok()) << status.text();
    ASSERT_EQ(manifest.m_packages.size(), 1u);
    EXPECT_EQ(manifest.m_packages[0].key(), "hello:amd64");
    EXPECT_TRUE(manifest.m_packages[0].m_hold);
    ASSERT_EQ(manifest.m_keyrings.size(), 1u);
    // The content starts with a zero byte, so the length 3 is given; without it the string would
    // end before its first byte.
    EXPECT_EQ(manifest.m_keyrings[0].m_content, std::string("\0\1\2", 3));
    // JSON has no octal numbers, so the document gives the mode in decimal: 384 is 6 * 64, which
    // is 0600.
    EXPECT_EQ(manifest.m_keyrings[0].m_mode, 0600u);
    XRWPackageManifest again;
    ASSERT_TRUE(XRWPackageManifest::parse(manifest.toJson(), &again).ok());
    EXPECT_EQ(again.toJson(), manifest.toJson());
}

TEST(PackageManifestTest, RefusesHostileDocuments) {
    struct Case {
        const char* what;
        std::string text;
    };
    // The architecture case matches "amd64" together with the "version" after it, to reach the
    // package and not the document's own architecture. Where packages becomes an object, a brace
    // is appended so that the text stays valid JSON and is not refused for broken syntax. Mode
    // 2541 is octal 04755. The repeated package has version 1 against 2.10-3, so a duplicate is
    // judged by name and architecture, whatever its version.
    const Case cases[] = {
        {"not JSON", "{\"format\":"},
        {"an unknown version", replaced("\"version\":1", "\"version\":2")},
        {"a version as text", replaced("\"version\":1", "\"version\":\"1\"")},
        {"another format", replaced("xrw-packages", "other")},
        {"a name that is an option", replaced("\"hello\"", "\"-oAPT::x\"")},
        {"a name with a space", replaced("\"hello\"", "\"hello world\"")},
        {"an upper-case name", replaced("\"hello\"", "\"Hello\"")},
        {"a version that is an option", replaced("\"2.10-3\"", "\"-2.10\"")},
        {"a version with a space", replaced("\"2.10-3\"", "\"2.10 -3\"")},
        {"an architecture with a slash", replaced("\"amd64\",\"version\"", "\"../x\",\"version\"")},
        {"manual as a string", replaced("\"manual\":true", "\"manual\":\"yes\"")},
        {"packages as an object", replaced("\"packages\":[", "\"packages\":{\"a\":[") + "}"},
        {"an unknown field", replaced("\"hold\":true", "\"hold\":true,\"script\":\"x\"")},
        {"a source file name that climbs", replaced("extra.sources", "../../etc/passwd")},
        {"a source file of another type", replaced("extra.sources", "extra.conf")},
        {"a keyring path that climbs", replaced("/etc/apt/keyrings/extra.gpg", "/etc/../x")},
        {"a relative keyring path", replaced("/etc/apt/keyrings/extra.gpg", "etc/x.gpg")},
        {"a keyring path outside apt's keyrings",
         replaced("/etc/apt/keyrings/extra.gpg", "/etc/cron.d/extra.gpg")},
        {"a keyring that is not a key file", replaced("extra.gpg", "extra.sh")},
        {"a keyring in a subdirectory", replaced("keyrings/extra.gpg", "keyrings/x/extra.gpg")},
        {"a keyring mode with set-user-ID", replaced("\"mode\":384", "\"mode\":2541")},
        {"a keyring that is not base64", replaced("AAEC", "AA!C")},
        {"a package listed twice",
         replaced("\"packages\":[", "\"packages\":[{\"name\":\"hello\",\"architecture\":"
                                    "\"amd64\",\"version\":\"1\",\"manual\":true,\"hold\":"
                                    "false},")},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
        {"more than the size limit", std::string(XRWPackageManifest::m_maximumSize + 1, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        XRWPackageManifest manifest;
        // A marker that must survive: a parse that fails may not have written anything to this
        // member of its output.
        manifest.m_architecture = "untouched";
        const XRWStatus status = XRWPackageManifest::parse(c.text, &manifest);
        EXPECT_FALSE(status.ok());
        EXPECT_NE(status.text().find("refused"), std::string::npos) << status.text();
        EXPECT_EQ(manifest.m_architecture, "untouched");
    }
}

TEST(PackageManifestTest, RefusesMorePackagesThanItsLimit) {
    std::string text = R"({"format":"xrw-packages","version":1,"architecture":"amd64",
      "foreign_architectures":[],"sources":[],"keyrings":[],"packages":[)";
    // The inclusive bound gives the array one element more than the limit. The elements are bare
    // zeros and not packages, so the expected message also requires the count to be reported ahead
    // of the elements' type.
    for (std::size_t i = 0; i <= XRWPackageManifest::m_maximumPackages; ++i) {
        text += std::string(i ? "," : "") + "0";
    }
    text += "]}";
    XRWPackageManifest manifest;
    const XRWStatus status = XRWPackageManifest::parse(text, &manifest);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.text().find("more than"), std::string::npos) << status.text();
}

TEST(PackageSyntaxTest, VersionOrderIsDpkgs) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // Runs of digits compare as numbers, so 1.10 follows 1.9 and 1.001 equals 1.1. A tilde sorts
    // before even the end of the string, so 1.0~rc1 precedes 1.0. An epoch outranks the rest, so
    // 1:0.1 follows 2.0, and a missing epoch counts as 0.
    const Case cases[] = {
        {"1.0", "1.0", 0},         {"1.0", "1.1", -1},    {"1.10", "1.9", 1},
        {"1.0~rc1", "1.0", -1},    {"1.0", "1.0+b1", -1}, {"1:0.1", "2.0", 1},
        {"2.0-1", "2.0-1+b1", -1}, {"1.0a", "1.0", 1},    {"1.0-2", "1.0-10", -1},
        {"0:1.0", "1.0", 0},       {"1.001", "1.1", 0},   {"1.0~~", "1.0~", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const int got = XRWPackageSystem::compareVersions(c.a, c.b);
        // Only the sign of the result matters, so it is reduced to -1, 0 or 1: 5 gives 1 - 0 = 1,
        // and -5 gives 0 - 1 = -1.
        EXPECT_EQ((got > 0) - (got < 0), c.sign);
    }
}

TEST(PackageSyntaxTest, NamesAndPathsFollowDebiansRules) {
    EXPECT_TRUE(XRWPackageSyntax::isPackageName("libstdc++6"));
    EXPECT_TRUE(XRWPackageSyntax::isPackageName("g++-12"));
    EXPECT_FALSE(XRWPackageSyntax::isPackageName("a"));
    EXPECT_FALSE(XRWPackageSyntax::isPackageName("-a"));
    EXPECT_FALSE(XRWPackageSyntax::isPackageName("a:b"));
    EXPECT_TRUE(XRWPackageSyntax::isVersion("1:2.36-9+deb12u14"));
    EXPECT_FALSE(XRWPackageSyntax::isVersion("a1.0"));
    EXPECT_FALSE(XRWPackageSyntax::isVersion("1.0-"));
    EXPECT_TRUE(XRWPackageSyntax::isPlainAbsolutePath("/usr/share/keyrings/a.gpg"));
    EXPECT_FALSE(XRWPackageSyntax::isPlainAbsolutePath("/usr//a"));
    EXPECT_FALSE(XRWPackageSyntax::isPlainAbsolutePath("/usr/./a"));
}

XRWPackageManifest::Package package(const char* name, const char* version, bool manual, bool hold) {
    return {name, "amd64", version, manual, hold};
}

TEST(PackagePlanTest, StepsFromTheTargetsStateToTheManifests) {
    XRWPackageManifest wanted, target;
    // auto differs from the target in both flags and same only in its hold, so they yield mark and
    // hold steps without a change of version.
    wanted.m_packages = {package("new", "1.0", true, false),   package("older", "1.0", true, false),
                         package("newer", "3.0", true, false), package("gone", "1.0", true, false),
                         package("auto", "1.0", false, true),  package("same", "1.0", true, false)};
    target.m_packages = {package("older", "2.0", true, false), package("newer", "2.0", true, false),
                         package("auto", "1.0", true, false), package("same", "1.0", true, true),
                         package("extra", "1.0", true, false)};
    // Keys are bare names, and each value joins architecture and version with a space. gone has no
    // entry, which makes it unavailable.
    const std::map<std::string, std::set<std::string>> offered = {
        {"new", {"amd64 1.0"}}, {"older", {"amd64 1.0", "amd64 2.0"}}, {"newer", {"amd64 3.0"}}};
    struct Case {
        const char* what;
        XRWPackagePlan::Options options;
        std::string steps;
    };
    // With exact versions, older goes from 2.0 down to 1.0 and newer from 2.0 up to 3.0. With
    // candidates neither yields a step, since both are already present, and the install step has
    // an empty version, hence the space before its semicolon.
    const Case cases[] = {
        {"exact versions, nothing removed",
         {true, false},
         "install new:amd64 1.0;downgrade older:amd64 1.0;upgrade newer:amd64 3.0;unavailable "
         "gone:amd64 1.0;mark-auto auto:amd64 1.0;hold auto:amd64 1.0;unhold same:amd64 1.0;"},
        {"candidates, extras removed",
         {false, true},
         "install new:amd64 ;unavailable gone:amd64 1.0;remove extra:amd64 1.0;mark-auto "
         "auto:amd64 1.0;hold auto:amd64 1.0;unhold same:amd64 1.0;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const XRWPackagePlan plan = XRWPackagePlan::make(wanted, target, offered, c.options);
        std::string steps;
        // Joining the steps into one string checks their order as well as their content.
        for (const XRWPackagePlan::Step& step : plan.m_steps) {
            steps += std::string(XRWPackagePlan::name(step.m_action)) + " " + step.m_package + " " +
                     step.m_version + ";";
        }
        EXPECT_EQ(steps, c.steps);
    }
}

} // namespace

namespace {

TEST(PackageSystemTest, ARootThatIsNoDebianSystemIsRefusedSayingWhy) {
    XRWTest::ScratchDirectory scratch;
    const std::string empty = scratch.file("empty");
    const std::string file = scratch.file("file");
    ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
    std::FILE* made = std::fopen(file.c_str(), "w");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    struct Case {
        std::string root;
        std::string says;
    };
    const Case cases[] = {
        {scratch.file("missing"), "cannot reach the root"},
        {file, "is not a directory"},
        {empty, "cannot read the dpkg database of '" + empty + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        std::string root;
        XRWStatus status = XRWPackageSystem::absoluteRoot(c.root, &root);
        XRWPackageManifest state;
        // Only a root that absoluteRoot accepts goes on to read, so the status checked below comes
        // from whichever stage refused.
        if (status.ok()) {
            status = XRWPackageSystem(root).read(false, nullptr, &state);
        }
        EXPECT_FALSE(status.ok());
        EXPECT_NE(status.text().find(c.says), std::string::npos) << status.text();
    }
}

} // namespace
