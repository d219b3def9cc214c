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

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace XRWTest;
using XRW::shared_ptr;
using XRW::XRWConfigurationStore;
using XRW::XRWConnectionInfo;
using XRW::XRWEID;

const char* const kEid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const char* const kEidUpper = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
const char* const kOtherEid = "99999999-8888-7777-6666-555555555555";
const char* const kPresetEid = "11111111-2222-3333-4444-555555555555";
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
        out = "garbage";
        return -1;
    }
    out = kOwnAddress;
    return 0;
}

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

enum class OwnAddress { Gives, Fails, Unset };

struct CheckCase {
    const char* name;
    bool hasInfo;
    std::string protocol;
    std::string address;
    bool configured; // false: the process has no configuration at all
    std::vector<std::pair<const char*, XRWConnectionInfo>> mappings;
    OwnAddress own;
    int result;
    bool replaced;              // the record is the expected one below, not the original
    XRWConnectionInfo expected; // when replaced
    const char* eidAfter;       // the eid after the call
    const char* errorText;      // the error text after the call
    std::vector<LogLine> logs;
    int ownAddressCalls;
};

std::string line(const std::string& text) {
    return "[XRWHaulControl::checkConnectionParams] " + text;
}

std::vector<CheckCase> checkCases() {
    const XRWConnectionInfo plain("tcp", "10.0.0.7", 4000);
    const XRWConnectionInfo local("tcp", "local", 4000);
    const std::vector<LogLine> noLogs;
    const std::vector<LogLine> invalid = {
        {2, line("Can't determine connection parameters: invalid EID")}};
    const std::vector<LogLine> ownFailed = {{2, line("Can't determine own address")}};
    const char* invalidText = "Can't determine connection parameters: invalid EID";
    std::string withNul = std::string(kEid) + std::string(1, '\0') + "junk";
    return {
        {"empty handle",
         false,
         "",
         "",
         true,
         {{kEid, plain}},
         OwnAddress::Gives,
         1,
         false,
         {},
         kPresetEid,
         kUntouched,
         noLogs,
         0},
        {"other protocol",
         true,
         "tcp",
         kEid,
         true,
         {{kEid, plain}},
         OwnAddress::Gives,
         1,
         false,
         {},
         kPresetEid,
         kUntouched,
         noLogs,
         0},
        {"empty protocol",
         true,
         "",
         kEid,
         true,
         {{kEid, plain}},
         OwnAddress::Gives,
         1,
         false,
         {},
         kPresetEid,
         kUntouched,
         noLogs,
         0},
        {"agent protocol in other case",
         true,
         "Agent",
         kEid,
         true,
         {{kEid, plain}},
         OwnAddress::Gives,
         1,
         false,
         {},
         kPresetEid,
         kUntouched,
         noLogs,
         0},
        {"address not an EID",
         true,
         agent(),
         "not-an-eid",
         true,
         {{kEid, plain}},
         OwnAddress::Gives,
         -6,
         false,
         {},
         kPresetEid,
         invalidText,
         invalid,
         0},
        {"empty address",
         true,
         agent(),
         "",
         true,
         {{kEid, plain}},
         OwnAddress::Gives,
         -6,
         false,
         {},
         kPresetEid,
         invalidText,
         invalid,
         0},
        {"EID followed by a NUL and more",
         true,
         agent(),
         withNul,
         true,
         {{kEid, plain}},
         OwnAddress::Gives,
         -6,
         false,
         {},
         kPresetEid,
         invalidText,
         invalid,
         0},
        {"EID without mapping, named in toString's form",
         true,
         agent(),
         kEidUpper,
         true,
         {{kOtherEid, plain}},
         OwnAddress::Gives,
         -16,
         false,
         {},
         kEid,
         "Can't get connection info",
         {{2, line(std::string("Failed to find IP address for EID ") + kEid)}},
         0},
        {"no configuration",
         true,
         agent(),
         kEid,
         false,
         {},
         OwnAddress::Gives,
         -16,
         false,
         {},
         kEid,
         "Can't get connection info",
         {{2, line(std::string("Failed to find IP address for EID ") + kEid)}},
         0},
        {"local with own address",
         true,
         agent(),
         kEid,
         true,
         {{kEid, local}},
         OwnAddress::Gives,
         0,
         true,
         XRWConnectionInfo("tcp", kOwnAddress, 4000),
         kEid,
         kUntouched,
         noLogs,
         1},
        {"local without own address",
         true,
         agent(),
         kEid,
         true,
         {{kEid, local}},
         OwnAddress::Fails,
         402,
         false,
         {},
         kEid,
         "Can't determine own address",
         ownFailed,
         1},
        {"local with the own-address function unset",
         true,
         agent(),
         kEid,
         true,
         {{kEid, local}},
         OwnAddress::Unset,
         402,
         false,
         {},
         kEid,
         "Can't determine own address",
         ownFailed,
         0},
        {"Local is not local",
         true,
         agent(),
         kEid,
         true,
         {{kEid, XRWConnectionInfo("tcp", "Local", 4000)}},
         OwnAddress::Gives,
         0,
         true,
         XRWConnectionInfo("tcp", "Local", 4000),
         kEid,
         kUntouched,
         noLogs,
         0},
        {"local with a trailing blank is not local",
         true,
         agent(),
         kEid,
         true,
         {{kEid, XRWConnectionInfo("tcp", "local ", 4000)}},
         OwnAddress::Gives,
         0,
         true,
         XRWConnectionInfo("tcp", "local ", 4000),
         kEid,
         kUntouched,
         noLogs,
         0},
        {"plain mapping replaces every field",
         true,
         agent(),
         kEid,
         true,
         {{kEid, plain}},
         OwnAddress::Gives,
         0,
         true,
         plain,
         kEid,
         kUntouched,
         noLogs,
         0},
    };
}

TEST_F(ServicesTest, CheckConnectionParamsGivesEachResultAndChangesTheRecordOnlyOnSuccess) {
    for (const CheckCase& c : checkCases()) {
        SCOPED_TRACE(c.name);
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
        shared_ptr<XRWConnectionInfo> info;
        if (c.hasInfo) {
            info.reset(new XRWConnectionInfo(original));
        }
        shared_ptr<XRWConnectionInfo> otherHolder = info;
        XRWEID eid = eidOf(kPresetEid);
        XRW::setErrorMessage("%s", kUntouched);
        LogCapture logs;

        int result = ScriptedControl::checkConnectionParams(info, eid);

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(eid.toString(), c.eidAfter);
        EXPECT_STREQ(XRW::getErrorMessage(), c.errorText);
        EXPECT_EQ(logs.lines(), c.logs);
        EXPECT_EQ(g_own.calls, c.ownAddressCalls);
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
    shared_ptr<XRWConnectionInfo> info(new XRWConnectionInfo(agent(), kEid));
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

enum class Config { Value, NoKey, EmptyValue, None };

struct ProtocolCase {
    const char* name;
    Config config;
    std::string result;
    std::vector<LogLine> logs;
};

const char* const kKey = "/system/default_data_transfer/protocol";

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
        ScriptedControl control;
        LogCapture logs;

        EXPECT_EQ(control.getTransferProtocol(), c.result);
        EXPECT_EQ(logs.lines(), c.logs);
        EXPECT_EQ(control.m_transferProtocol, c.result);

        // Later calls and copies use the cache, whatever the configuration says now.
        configure(Config::Value, "changed");
        logs.clear();
        EXPECT_EQ(control.getTransferProtocol(), c.result);
        ScriptedControl copy(control);
        EXPECT_EQ(copy.getTransferProtocol(), c.result);
        EXPECT_TRUE(logs.lines().empty());

        // The cache belongs to the object: a new control reads the configuration again.
        ScriptedControl fresh;
        EXPECT_EQ(fresh.getTransferProtocol(), "changed");
    }
}

} // namespace
