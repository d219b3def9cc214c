// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/client/XRWRemoteSessionOptions.h"

#include "xrw/agent/client/XRWStripedChannelEnd.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <string>

namespace XRW {

// Holds the two ways a connection count is tested: check tests a value already set,
// fromConfiguration one read as text. Both use XRWStripedChannelEnd's maximum, the limit its
// constructor applies too.
const char* const XRWRemoteSessionOptions::m_dataConnectionsKey = "/system/agent/data_connections";

int XRWRemoteSessionOptions::check() const {
    if (dataConnections < 1 || dataConnections > XRWStripedChannelEnd::m_maxConnections) {
        setErrorMessage("%u data connections asked: a number of data connections from 1 to %u "
                        "is required",
                        dataConnections, XRWStripedChannelEnd::m_maxConnections);
        return -1;
    }
    return 0;
}

int XRWRemoteSessionOptions::fromConfiguration(XRWRemoteSessionOptions& options) {
    auto store = XRWConfigurationStore::current();
    if (!store) {
        return 0;
    }
    auto found = store->m_settings.find(m_dataConnectionsKey);
    if (found == store->m_settings.end() || found->second.empty()) {
        return 0;
    }
    const std::string& text = found->second;
    // Order matters: at most two characters, all digits, so std::stoul can neither throw nor
    // overflow; the empty text was sorted out above. "08" passes as 8, "00" fails the lower bound,
    // and "008" is refused for its length.
    if (text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(text) < 1 || std::stoul(text) > XRWStripedChannelEnd::m_maxConnections) {
        // At most 32 characters are quoted, so a long setting can't fill the message.
        setErrorMessage("%s = \"%s\": a number of data connections from 1 to %u is required",
                        m_dataConnectionsKey, text.substr(0, 32).c_str(),
                        XRWStripedChannelEnd::m_maxConnections);
        return -1;
    }
    options.dataConnections = static_cast<unsigned>(std::stoul(text));
    return 0;
}

} // namespace XRW
