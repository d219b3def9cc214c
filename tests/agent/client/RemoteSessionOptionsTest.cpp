// SPDX-License-Identifier: Apache-2.0
// The options of remote endpoint sessions: the range of the data connection count, and the
// count read from a host's configuration by the callers that keep it there.
#include "xrw/agent/client/XRWRemoteSessionOptions.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using XRW::XRWConfigurationStore;
using XRW::XRWRemoteSessionOptions;

TEST(RemoteSessionOptions, CheckAcceptsOneToSixteenDataConnections) {
    const struct {
        unsigned connections;
        bool ok;
    } cases[] = {{0, false}, {1, true}, {2, true}, {16, true}, {17, false}, {1000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connections);
        XRWRemoteSessionOptions options;
        options.dataConnections = c.connections;
        EXPECT_EQ(c.ok ? 0 : -1, options.check());
        if (!c.ok) {
            EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(), "from 1 to 16"));
        }
    }
}

// A value in range replaces the caller's; an absent or empty key keeps it; anything else is
// refused with the key named, and the caller's value is kept.
TEST(RemoteSessionOptions, FromConfigurationTakesOnlyACountInRange) {
    const struct {
        const char* value; // null: the key is absent
        int result;
        unsigned connections;
    } cases[] = {
        {nullptr, 0, 3}, {"", 0, 3},    {"1", 0, 1},    {"16", 0, 16},
        {"05", 0, 5},    {"0", -1, 3},  {"17", -1, 3},  {"two", -1, 3},
        {"-1", -1, 3},   {"4 ", -1, 3}, {"100", -1, 3}, {"99999999999999999999", -1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        XRWConfigurationStore store;
        if (c.value != nullptr) {
            store.m_settings[XRWRemoteSessionOptions::m_dataConnectionsKey] = c.value;
        }
        XRWConfigurationStore::install(store);
        XRWRemoteSessionOptions options;
        options.dataConnections = 3;
        EXPECT_EQ(c.result, XRWRemoteSessionOptions::fromConfiguration(options));
        EXPECT_EQ(c.connections, options.dataConnections);
        if (c.result != 0) {
            EXPECT_NE(nullptr, std::strstr(XRW::getErrorMessage(),
                                           XRWRemoteSessionOptions::m_dataConnectionsKey))
                << XRW::getErrorMessage();
        }
    }
    XRWConfigurationStore::clear();
    XRWRemoteSessionOptions options;
    EXPECT_EQ(0, XRWRemoteSessionOptions::fromConfiguration(options)) << "no configuration";
    EXPECT_EQ(1u, options.dataConnections);
}

} // namespace
