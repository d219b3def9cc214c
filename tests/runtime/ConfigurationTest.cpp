// SPDX-License-Identifier: Apache-2.0
// The configuration store: the file format (good and malformed texts), loading files,
// editing the current configuration, and reading it through XRWConfiguration and its
// iterator, which see one snapshot.
#include "xrw/runtime/XRWConfiguration.h"
#include "xrw/runtime/XRWConfigurationIterator.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using XRW::XRWConfiguration;
using XRW::XRWConfigurationIterator;
using XRW::XRWConfigurationStore;
using XRW::XRWConnectionInfo;
using XRW::XRWEID;

// The mapping tests use this identifier; the upper-case row in the parse table spells the same
// one, to show that case does not matter. The second identifier also serves as one that has no
// mapping.
const char* const kEid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const char* const kOtherEid = "00000000-0000-0000-0000-0000000000aa";

// Uses EXPECT rather than ASSERT because a fatal assertion can only return from a void function. A
// bad text is therefore reported, and the caller still gets an identifier back.
XRWEID eid(const char* text) {
    XRWEID id;
    EXPECT_EQ(id.fromString(text), 0) << text;
    return id;
}

// The expected form of one parsed mapping. A port of 0 is what a line without a port gives, and
// also what an explicit 0 gives, so the two cannot be told apart after parsing.
struct Mapping {
    const char* eid;
    const char* protocol;
    const char* address;
    std::uint16_t port;
};

// Every test starts and ends with no configuration in the process.
class ConfigurationTest : public ::testing::Test {
protected:
    // The current configuration is shared by the whole process, so a value left by one test would
    // otherwise be visible to the next.
    void SetUp() override { XRWConfigurationStore::clear(); }
    void TearDown() override {
        XRWConfigurationStore::clear();
        for (const std::string& path : m_files) {
            std::remove(path.c_str());
        }
    }

    std::string writeFile(const std::string& name, const std::string& content) {
        // The process id keeps test binaries that run at the same time from overwriting each
        // other's files.
        std::string path =
            ::testing::TempDir() + "xrw-config-" + std::to_string(getpid()) + "-" + name;
        // Binary mode writes the bytes as given, line ends included. The temporary stream is
        // closed at the end of this statement, so the content is in the file before the path is
        // returned.
        std::ofstream(path, std::ios::binary) << content;
        m_files.push_back(path);
        return path;
    }

    static std::string currentValue(const std::string& key) {
        std::unique_ptr<XRWConfigurationIterator> it(
            XRWConfiguration::getLocalConfig().getIterator());
        std::string value = "<none>";
        if (it) {
            it->getValue(value, key);
        }
        return value;
    }

private:
    std::vector<std::string> m_files;
};

TEST_F(ConfigurationTest, ParsesSettingsMappingsCommentsAndBlanks) {
    struct Case {
        const char* name;
        std::string text;
        std::map<std::string, std::string> settings;
        std::vector<Mapping> mappings;
    };
    const std::string e = kEid;
    // A line is split at its first equals sign, so "k = a=b" gives the value "a=b". Blanks and a
    // carriage return around a part are dropped, while blanks inside a value stay. For a repeated
    // key or identifier the last line wins: two mappings for one EID leave only "udp b 65535".
    const Case cases[] = {
        {"empty text", "", {}, {}},
        {"comments and blank lines", "# comment\n\n   \n\t# indented comment\n", {}, {}},
        {"the protocol setting",
         "/system/default_data_transfer/protocol = tls\n",
         {{"/system/default_data_transfer/protocol", "tls"}},
         {}},
        {"blanks around parts and CRLF",
         "  a.key\t=\t value with blanks  \r\n",
         {{"a.key", "value with blanks"}},
         {}},
        {"empty value", "k =\n", {{"k", ""}}, {}},
        {"equals sign inside a value", "k = a=b\n", {{"k", "a=b"}}, {}},
        {"later setting replaces", "k = 1\nk = 2\n", {{"k", "2"}}, {}},
        {"last line without newline", "x = y", {{"x", "y"}}, {}},
        {"mapping without port",
         "eid " + e + " = tcp 10.0.0.7\n",
         {},
         {{kEid, "tcp", "10.0.0.7", 0}}},
        {"mapping with port, upper-case EID, tabs",
         "eid\t0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\t=\tagent   local  4000\n",
         {},
         {{kEid, "agent", "local", 4000}}},
        {"later mapping replaces",
         "eid " + e + " = tcp a 1\neid " + e + " = udp b 65535\n",
         {},
         {{kEid, "udp", "b", 65535}}},
        {"settings and mappings together",
         "# agent\nk = v\neid " + std::string(kOtherEid) + " = tcp host 0\n",
         {{"k", "v"}},
         {{kOtherEid, "tcp", "host", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XRWConfigurationStore store;
        // A marker text, so the check after the parse can show that success does not write to the
        // error string.
        std::string error = "untouched";
        ASSERT_EQ(XRWConfigurationStore::parse(c.text, store, error), 0) << error;
        EXPECT_EQ(error, "untouched");
        // Comparing the whole map also catches extra entries, such as a mapping line wrongly
        // stored as a setting.
        EXPECT_EQ(store.m_settings, c.settings);
        // With equal sizes, finding each expected mapping below also means that there are no
        // unexpected ones.
        ASSERT_EQ(store.m_mappings.size(), c.mappings.size());
        for (const Mapping& m : c.mappings) {
            auto found = store.m_mappings.find(eid(m.eid));
            // Has to be fatal, since the next lines dereference the iterator.
            ASSERT_NE(found, store.m_mappings.end()) << m.eid;
            EXPECT_EQ(found->second.m_protocol, m.protocol);
            EXPECT_EQ(found->second.m_address, m.address);
            EXPECT_EQ(found->second.m_port, m.port);
        }
    }
}

TEST_F(ConfigurationTest, MalformedLineIsReportedWithItsNumberAndNothingIsFilledIn) {
    struct Case {
        const char* name;
        std::string text;
        int line;
    };
    const std::string e = kEid;
    // Ports are limited by value and by length: 65536 is one more than 16 bits can hold, and
    // 000001 is refused for its six digits although its value is 1. The NUL row passes the length
    // 14 explicitly; built from the pointer alone, the text would end after "c" and test a
    // different fault.
    const Case cases[] = {
        {"no equals sign", "a = 1\njust words\n", 2},
        {"empty key", "= value\n", 1},
        {"identifier too short", "eid 0f1e2d3c = tcp host\n", 1},
        {"identifier in braces", "eid {" + e + "} = tcp host\n", 1},
        {"mapping without address", "eid " + e + " = tcp\n", 1},
        {"mapping without anything", "eid " + e + " =\n", 1},
        {"mapping with a part too many", "eid " + e + " = tcp host 1 extra\n", 1},
        {"port not a number", "eid " + e + " = tcp host 12a\n", 1},
        {"port too large", "eid " + e + " = tcp host 65536\n", 1},
        {"port too long", "eid " + e + " = tcp host 000001\n", 1},
        {"negative port", "eid " + e + " = tcp host -1\n", 1},
        {"NUL inside a line", std::string("a = b\nc\0d = e\n", 14), 2},
        {"fault after good lines", "# ok\nk = v\n\neid bad = tcp host\n", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XRWConfigurationStore store;
        // An entry from before the call, to show that a failed parse neither clears the caller's
        // store nor adds the good lines that came before the fault.
        store.m_settings["kept"] = "yes";
        std::string error;
        // The result is the line number counted from 1, leaving 0 for success. Comments and blank
        // lines count too: in the last row the bad mapping follows a comment, a setting and a
        // blank line, so the result is 4.
        EXPECT_EQ(XRWConfigurationStore::parse(c.text, store, error), c.line);
        EXPECT_EQ(error.compare(0, std::string("line ").size() + std::to_string(c.line).size() + 2,
                                "line " + std::to_string(c.line) + ": "),
                  0)
            << error;
        EXPECT_EQ(store.m_settings, (std::map<std::string, std::string>{{"kept", "yes"}}));
        EXPECT_TRUE(store.m_mappings.empty());
    }
}

TEST_F(ConfigurationTest, LoadedFileBecomesTheLocalConfiguration) {
    const std::string path = writeFile("good", "/system/default_data_transfer/protocol = tls\n"
                                               "eid " +
                                                   std::string(kEid) + " = tcp 10.1.2.3 7000\n");
    ASSERT_EQ(XRWConfigurationStore::loadFile(path), 0) << XRW::getErrorMessage();
    // Fetched after the load, because a configuration object keeps the state it was made from and
    // would not see a file loaded later.
    XRWConfiguration config = XRWConfiguration::getLocalConfig();
    // The caller owns the iterator that getIterator returns, hence the unique_ptr.
    std::unique_ptr<XRWConfigurationIterator> it(config.getIterator());
    ASSERT_TRUE(it);
    std::string value;
    EXPECT_EQ(it->getValue(value, "/system/default_data_transfer/protocol"), 0);
    EXPECT_EQ(value, "tls");
    XRWConnectionInfo info;
    EXPECT_EQ(config.findMapping(eid(kEid), info), 0);
    EXPECT_EQ(info.m_protocol, "tcp");
    EXPECT_EQ(info.m_address, "10.1.2.3");
    EXPECT_EQ(info.m_port, 7000);
}

// A file that cannot be read or holds a malformed line fails with the reason in the error
// text and leaves the configuration that was current before as it was.
TEST_F(ConfigurationTest, FailedLoadSaysWhyAndKeepsTheCurrentConfiguration) {
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    };
    const std::string missing =
        ::testing::TempDir() + "xrw-config-missing-" + std::to_string(getpid());
    const std::string directory = ::testing::TempDir();
    // Two good lines come before the bad third one, so this file can show whether anything is
    // published before the whole text has been accepted.
    const std::string malformed =
        writeFile("malformed", "a = 1\nb = 2\nthird line is wrong\nc = 3\n");
    // The directory row covers a path that exists but cannot be read as a file. Both kinds of read
    // failure carry the system's own error text after the path, while a malformed file gives the
    // parser's message with its line number.
    const Case cases[] = {
        {"missing file", missing,
         "Can't read configuration file " + missing + ": No such file or directory"},
        {"a directory", directory,
         "Can't read configuration file " + directory + ": Is a directory"},
        {"malformed line", malformed,
         "Malformed configuration file " + malformed +
             ": line 3: expected KEY = VALUE or eid EID = PROTOCOL ADDRESS [PORT]"},
        {"empty path", "", "Can't read configuration file : No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XRWConfigurationStore::clear();
        XRWConfigurationStore::setValue("before", "kept");
        // Holding this pointer keeps the old store alive, so a new store cannot reuse its address
        // and pass the identity check below by chance.
        std::shared_ptr<const XRWConfigurationStore> before = XRWConfigurationStore::current();

        EXPECT_NE(XRWConfigurationStore::loadFile(c.path), 0);
        EXPECT_EQ(std::string(XRW::getErrorMessage()), c.error);
        // Compares pointers, not contents: a failed load must leave the very same store in place,
        // not an equal copy of it.
        EXPECT_EQ(XRWConfigurationStore::current(), before);
        EXPECT_EQ(currentValue("before"), "kept");
        // Key "a" stands on a good line of the malformed file, so finding it here would mean that
        // a partial load got through.
        EXPECT_EQ(currentValue("a"), "<none>");
    }
}

TEST_F(ConfigurationTest, NoConfigurationGivesNoIteratorAndNoMapping) {
    XRWConfiguration config = XRWConfiguration::getLocalConfig();
    // With no configuration the result is a null pointer rather than an empty iterator, so callers
    // have to check it before use.
    EXPECT_EQ(config.getIterator(), nullptr);
    // Filled in beforehand so the checks below can show that a failed lookup leaves all three
    // fields alone; a caller can therefore put its defaults there first.
    XRWConnectionInfo info("kept", "kept", 1);
    EXPECT_NE(config.findMapping(eid(kEid), info), 0);
    EXPECT_EQ(info.m_protocol, "kept");
    EXPECT_EQ(info.m_address, "kept");
    EXPECT_EQ(info.m_port, 1);
}

TEST_F(ConfigurationTest, SetValueAndSetMappingEditTheCurrentConfiguration) {
    XRWConfigurationStore::setValue("k", "1");
    XRWConfigurationStore::setMapping(eid(kEid), XRWConnectionInfo("tcp", "h", 5));
    // Replaces the first value of "k" and comes after the mapping was set, so the later lookup
    // also shows that editing a setting keeps the mappings.
    XRWConfigurationStore::setValue("k", "2");
    XRWConfigurationStore::setValue("other", "");

    XRWConfiguration config = XRWConfiguration::getLocalConfig();
    std::unique_ptr<XRWConfigurationIterator> it(config.getIterator());
    ASSERT_TRUE(it);
    std::string value = "untouched";
    EXPECT_EQ(it->getValue(value, "k"), 0);
    EXPECT_EQ(value, "2");
    // An empty value is still a stored value: the lookup succeeds and gives "", unlike the absent
    // key below, which fails.
    EXPECT_EQ(it->getValue(value, "other"), 0);
    EXPECT_EQ(value, "");
    // Set again because the previous read left the string empty, which would hide a failed lookup
    // that clears its output.
    value = "untouched";
    EXPECT_NE(it->getValue(value, "absent"), 0);
    EXPECT_EQ(value, "untouched");

    // Starts with other values in every field, so a field that findMapping failed to write would
    // show up.
    XRWConnectionInfo info("old", "old", 99);
    EXPECT_EQ(config.findMapping(eid(kEid), info), 0);
    EXPECT_EQ(info.m_protocol, "tcp");
    EXPECT_EQ(info.m_address, "h");
    EXPECT_EQ(info.m_port, 5);
    XRWConnectionInfo other("kept", "kept", 1);
    // Here a configuration exists but lacks this identifier, a different failure from having no
    // configuration at all, with the same result for the caller.
    EXPECT_NE(config.findMapping(eid(kOtherEid), other), 0);
    EXPECT_EQ(other.m_protocol, "kept");
}

TEST_F(ConfigurationTest, ConfigurationAndIteratorKeepTheSnapshotTheyWereMadeFrom) {
    XRWConfigurationStore::setValue("k", "old");
    XRWConfiguration config = XRWConfiguration::getLocalConfig();
    std::unique_ptr<XRWConfigurationIterator> it(config.getIterator());
    // These three edits come after both objects were made. Each changes what is current for new
    // readers, and none may reach the configuration or the iterator already held.
    XRWConfigurationStore::setValue("k", "new");
    XRWConfigurationStore::setMapping(eid(kEid), XRWConnectionInfo("tcp", "h"));
    XRWConfigurationStore::clear();

    std::string value;
    ASSERT_TRUE(it);
    EXPECT_EQ(it->getValue(value, "k"), 0);
    EXPECT_EQ(value, "old");
    XRWConnectionInfo info;
    // The mapping was added after config was made, so config must not find it, even though it was
    // set in the current configuration for a moment.
    EXPECT_NE(config.findMapping(eid(kEid), info), 0);
    // A configuration fetched now sees the cleared state, which shows that the old value above
    // came from the snapshot and not from a clear that did nothing.
    EXPECT_EQ(XRWConfiguration::getLocalConfig().getIterator(), nullptr);
}

} // namespace
