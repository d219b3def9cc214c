// SPDX-License-Identifier: Apache-2.0
// The control's services: resolving an agent connection info by EID, and the transfer
// protocol read once per control from the local configuration.
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedControl.h"

#include "xrw/runtime/XRWAgentAccessAddress.h"
#include "xrw/runtime/XRWAgentConnectionInfo.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWSslPipePrototype.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace XRWTest;
using boost::shared_ptr;
using XRW::XRWConfigurationStore;
using XRW::XRWConnectionInfo;
using XRW::XRWEID;

// The same EID as kEidUpper in the other letter case. One row names the record in upper case and
// still expects this text in the log, which shows that the log prints the parsed EID and not the
// caller's string.
const char* const kEid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const char* const kEidUpper = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
const char* const kOtherEid = "99999999-8888-7777-6666-555555555555";
// The eid argument holds this before a table call, so finding it afterwards means the call
// returned without writing an EID.
const char* const kPresetEid = "11111111-2222-3333-4444-555555555555";
// Put in the error message before the call; a row that expects it back says that the call set no
// error text.
const char* const kUntouched = "untouched";
const char* const kOwnAddress = "192.0.2.5";

// The scripted own-address function and what it saw.
struct OwnAddressScript {
    bool fails = false;
    int calls = 0;
    std::string lastIn = "not called";
    std::string outBefore;
} g_own;

int scriptedOwnAddress(std::string& out, const std::string& in) {
    ++g_own.calls;
    g_own.lastIn = in;
    g_own.outBefore = out;
    if (g_own.fails) {
        // A failing call spoils out on purpose: if the caller used it in spite of the -1,
        // "garbage" would show up in the record, which the test compares with the original.
        out = "garbage";
        return -1;
    }
    out = kOwnAddress;
    return 0;
}

// Uses EXPECT because the ASSERT macros need a function that returns void. On text that doesn't
// parse, the test is marked failed and goes on with whatever eid holds.
XRWEID eidOf(const char* text) {
    XRWEID eid;
    EXPECT_EQ(eid.fromString(text), 0) << text;
    return eid;
}

std::string agent() {
    return XRW::XRWAgentConnectionInfo::protocolAgent;
}

// Swaps the own-address function and empties the configuration; restores both.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The function pointer is a global of the library, so the old one is kept for TearDown;
        // left swapped, later tests in the process would still reach the script.
        m_saved = XRW::getConfigAgentAccessAddress;
        XRW::getConfigAgentAccessAddress = &scriptedOwnAddress;
        g_own = OwnAddressScript();
        XRWConfigurationStore::clear();
    }
    void TearDown() override {
        XRW::getConfigAgentAccessAddress = m_saved;
        XRWConfigurationStore::clear();
    }

private:
    XRW::XRWAgentAccessAddressFunction m_saved = nullptr;
};

// Fails and Unset lead to the same result, 402, but differ in the call count: with Fails the
// function is called once and returns -1, with Unset the pointer is null and there is nothing to
// call.
enum class OwnAddress { Gives, Fails, Unset };

// A call of checkConnectionParams and what it must do. Written as the base row (an agent
// record naming kEid, mapped to a plain address, which replaces the record) and, per row,
// the edits that make it differ: first what the world is, then what the call does about it.
struct CheckCase {
    const char* name = "";
    // The world: the record (hasInfo false: an empty handle), the configuration (configured
    // false: the process has none at all), and the own-address function.
    bool hasInfo = true;
    std::string protocol;
    std::string address = kEid;
    bool configured = true;
    std::vector<std::pair<const char*, XRWConnectionInfo>> mappings;
    OwnAddress own = OwnAddress::Gives;
    // What the call does: its result, the record after it (replaced: `expected`, else the
    // original), the eid, the error text, the log lines, the own-address calls.
    int result = 0;
    bool replaced = true;
    XRWConnectionInfo expected;
    // kEid is the default because the eid is written before the mapping is looked up: the rows
    // that fail after that point, with -16 and 402, still expect it.
    const char* eidAfter = kEid;
    const char* errorText = kUntouched;
    std::vector<LogLine> logs;
    int ownAddressCalls = 0;
};

std::string line(const std::string& text) {
    return "[XRWHaulControl::checkConnectionParams] " + text;
}

std::vector<CheckCase> checkCases() {
    const XRWConnectionInfo plain("tcp", "10.0.0.7", 4000);
    const XRWConnectionInfo local("tcp", "local", 4000);
    CheckCase base;
    base.protocol = agent();
    base.mappings = {{kEid, plain}};
    base.expected = plain;

    std::vector<CheckCase> cases;
    // edit runs inside add, on a fresh copy of base, so the lambdas below may capture loop
    // variables by reference and no row sees the changes of another.
    auto add = [&](const char* name, const std::function<void(CheckCase&)>& edit) {
        CheckCase c = base;
        c.name = name;
        edit(c);
        cases.push_back(c);
    };
    // What the call does for each kind of outcome.
    auto notForTheAgent = [](CheckCase& c) {
        c.result = 1;
        c.replaced = false;
        c.eidAfter = kPresetEid;
    };
    auto invalidEid = [](CheckCase& c) {
        const char* text = "Can't determine connection parameters: invalid EID";
        c.result = -6;
        c.replaced = false;
        c.eidAfter = kPresetEid;
        c.errorText = text;
        c.logs = {{2, line(text)}};
    };
    auto noMapping = [](CheckCase& c) {
        c.result = -16;
        c.replaced = false;
        c.errorText = "Can't get connection info";
        c.logs = {{2, line(std::string("Failed to find IP address for EID ") + kEid)}};
    };
    auto noOwnAddress = [](CheckCase& c) {
        c.result = 402;
        c.replaced = false;
        c.errorText = "Can't determine own address";
        c.logs = {{2, line("Can't determine own address")}};
    };

    add("empty handle", [&](CheckCase& c) {
        c.hasInfo = false;
        c.protocol = "";
        c.address = "";
        notForTheAgent(c);
    });
    // Records of another protocol: left alone.
    const std::pair<const char*, const char*> otherProtocols[] = {
        {"other protocol", "tcp"},
        {"empty protocol", ""},
        {"agent protocol in other case", "Agent"},
    };
    // Address and mapping stay those of the base row, so the protocol alone stops the call.
    // "Agent" is among the rows because the comparison heeds letter case.
    for (const auto& row : otherProtocols) {
        add(row.first, [&](CheckCase& c) {
            c.protocol = row.second;
            notForTheAgent(c);
        });
    }
    // Agent records whose address is no EID text.
    const std::pair<const char*, std::string> notEids[] = {
        {"address not an EID", "not-an-eid"},
        {"empty address", ""},
        {"EID followed by a NUL and more", std::string(kEid) + std::string(1, '\0') + "junk"},
    };
    // The third text is 41 characters long: the 36 of a valid EID, a NUL and "junk". Read as a C
    // string it would end after the EID and be accepted, so the row fails if the length gets lost
    // on the way to the parser. The NUL is added as a std::string since a literal holding it would
    // be cut there.
    for (const auto& row : notEids) {
        add(row.first, [&](CheckCase& c) {
            c.address = row.second;
            invalidEid(c);
        });
    }
    add("EID without mapping, named in toString's form", [&](CheckCase& c) {
        c.address = kEidUpper;
        c.mappings = {{kOtherEid, plain}};
        noMapping(c);
    });
    // A process with no configuration at all gives the same result, error text and log line as a
    // configuration that lacks the EID.
    add("no configuration", [&](CheckCase& c) {
        c.configured = false;
        c.mappings = {};
        noMapping(c);
    });
    add("local with own address", [&](CheckCase& c) {
        c.mappings = {{kEid, local}};
        c.expected = XRWConnectionInfo("tcp", kOwnAddress, 4000);
        c.ownAddressCalls = 1;
    });
    add("local without own address", [&](CheckCase& c) {
        c.mappings = {{kEid, local}};
        c.own = OwnAddress::Fails;
        noOwnAddress(c);
        c.ownAddressCalls = 1;
    });
    add("local with the own-address function unset", [&](CheckCase& c) {
        c.mappings = {{kEid, local}};
        c.own = OwnAddress::Unset;
        noOwnAddress(c);
    });
    // The word local is matched exactly: here and in the next row the address is copied as it
    // stands, and the call count stays 0.
    add("Local is not local", [&](CheckCase& c) {
        c.mappings = {{kEid, XRWConnectionInfo("tcp", "Local", 4000)}};
        c.expected = XRWConnectionInfo("tcp", "Local", 4000);
    });
    add("local with a trailing blank is not local", [&](CheckCase& c) {
        c.mappings = {{kEid, XRWConnectionInfo("tcp", "local ", 4000)}};
        c.expected = XRWConnectionInfo("tcp", "local ", 4000);
    });
    add("plain mapping replaces every field", [](CheckCase&) {});
    return cases;
}

TEST_F(ServicesTest, CheckConnectionParamsGivesEachResultAndChangesTheRecordOnlyOnSuccess) {
    for (const CheckCase& c : checkCases()) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so the loop has to reset the configuration, the
        // script and the function pointer itself; else one row would leak into the next.
        XRWConfigurationStore::clear();
        if (c.configured) {
            XRWConfigurationStore store;
            for (const auto& mapping : c.mappings) {
                store.m_mappings[eidOf(mapping.first)] = mapping.second;
            }
            XRWConfigurationStore::install(store);
        }
        g_own = OwnAddressScript();
        g_own.fails = c.own == OwnAddress::Fails;
        XRW::getConfigAgentAccessAddress =
            c.own == OwnAddress::Unset ? nullptr : &scriptedOwnAddress;

        const XRWConnectionInfo original(c.protocol, c.address, 77);
        boost::shared_ptr<XRWConnectionInfo> info;
        if (c.hasInfo) {
            info.reset(new XRWConnectionInfo(original));
        }
        // A second owner of the same record. Other holders must see the new values, so the call
        // has to write into the object; pointing info at a new one would fail the pointer
        // comparison and leave this one old.
        boost::shared_ptr<XRWConnectionInfo> otherHolder = info;
        XRWEID eid = eidOf(kPresetEid);
        XRW::setErrorMessage("%s", kUntouched);
        LogCapture logs;

        int result = ScriptedControl::checkConnectionParams(info, eid);

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(eid.toString(), c.eidAfter);
        EXPECT_STREQ(XRW::getErrorMessage(), c.errorText);
        EXPECT_EQ(logs.lines(), c.logs);
        EXPECT_EQ(g_own.calls, c.ownAddressCalls);
        // The out argument enters with the mapping's address, "local", and the second argument is
        // empty. Rows without a call skip this, as g_own then still holds its start values.
        if (c.ownAddressCalls > 0) {
            EXPECT_EQ(g_own.lastIn, "");
            EXPECT_EQ(g_own.outBefore, "local");
        }
        if (c.hasInfo) {
            const XRWConnectionInfo& want = c.replaced ? c.expected : original;
            EXPECT_EQ(info.get(), otherHolder.get());
            EXPECT_EQ(otherHolder->m_protocol, want.m_protocol);
            EXPECT_EQ(otherHolder->m_address, want.m_address);
            EXPECT_EQ(otherHolder->m_port, want.m_port);
        }
    }
}

TEST_F(ServicesTest, ResolvedRecordIsResolvedAgainOnlyWhenTheMappingUsesTheAgentProtocol) {
    XRWConfigurationStore::setMapping(eidOf(kEid), XRWConnectionInfo(agent(), kOtherEid));
    XRWConfigurationStore::setMapping(eidOf(kOtherEid), XRWConnectionInfo("tcp", "10.0.0.9", 5));
    boost::shared_ptr<XRWConnectionInfo> info(new XRWConnectionInfo(agent(), kEid));
    XRWEID eid;
    LogCapture logs;

    EXPECT_EQ(ScriptedControl::checkConnectionParams(info, eid), 0);
    EXPECT_EQ(info->m_address, kOtherEid);
    EXPECT_EQ(ScriptedControl::checkConnectionParams(info, eid), 0);
    EXPECT_EQ(eid.toString(), kOtherEid);
    EXPECT_EQ(info->m_protocol, "tcp");
    EXPECT_EQ(info->m_address, "10.0.0.9");
    EXPECT_EQ(ScriptedControl::checkConnectionParams(info, eid), 1);
    EXPECT_TRUE(logs.lines().empty());
}

// NoKey has a configuration with some other key in it, None has no configuration; both fall back
// without a "Got protocol" line. EmptyValue logs that line with nothing after it and then falls
// back too.
enum class Config { Value, NoKey, EmptyValue, None };

struct ProtocolCase {
    const char* name;
    Config config;
    std::string result;
    std::vector<LogLine> logs;
};

const char* const kKey = "/system/default_data_transfer/protocol";

// The value argument counts for Config::Value alone. Clearing first keeps the key of the previous
// mode out, and for None it is the whole job.
void configure(Config config, const std::string& value) {
    XRWConfigurationStore::clear();
    switch (config) {
    case Config::Value:
        XRWConfigurationStore::setValue(kKey, value);
        break;
    case Config::NoKey:
        XRWConfigurationStore::setValue("/system/other", "tcp");
        break;
    case Config::EmptyValue:
        XRWConfigurationStore::setValue(kKey, "");
        break;
    case Config::None:
        break;
    }
}

TEST_F(ServicesTest, TransferProtocolIsReadOncePerControlAndFallsBackToTheTlsPipe) {
    const std::string tls = XRW::XRWSslPipePrototype::getClassName();
    const LogLine fallback{
        4, "[XRW::XRWHaulControl::getTransferProtocol] Falling to default protocol"};
    auto got = [](const std::string& value) {
        return LogLine{4, "[XRW::XRWHaulControl::getTransferProtocol] Got protocol from "
                          "configuraton: " +
                              value};
    };
    const std::vector<ProtocolCase> cases = {
        {"key present", Config::Value, "tcp", {got("tcp")}},
        {"key absent", Config::NoKey, tls, {fallback}},
        {"key with an empty value", Config::EmptyValue, tls, {got(""), fallback}},
        {"no configuration iterator", Config::None, tls, {fallback}},
    };
    for (const ProtocolCase& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.config, "tcp");
        // The control is made before the capture starts, yet the log lines of the read are
        // expected in it: the configuration is read by the first getTransferProtocol call, not by
        // the constructor.
        ScriptedControl control;
        LogCapture logs;

        EXPECT_EQ(control.getTransferProtocol(), c.result);
        EXPECT_EQ(logs.lines(), c.logs);
        EXPECT_EQ(control.m_transferProtocol, c.result);

        // Later calls and copies use the cache, whatever the configuration says now.
        configure(Config::Value, "changed");
        logs.clear();
        EXPECT_EQ(control.getTransferProtocol(), c.result);
        // Copying takes m_transferProtocol along; were it left empty, the copy would read
        // "changed".
        ScriptedControl copy(control);
        EXPECT_EQ(copy.getTransferProtocol(), c.result);
        EXPECT_TRUE(logs.lines().empty());

        // The cache belongs to the object: a new control reads the configuration again.
        ScriptedControl fresh;
        EXPECT_EQ(fresh.getTransferProtocol(), "changed");
    }
}

} // namespace
