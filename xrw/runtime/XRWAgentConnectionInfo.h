// SPDX-License-Identifier: Apache-2.0
// The connection info of a peer reached through an agent.
#pragma once

#include "xrw/runtime/XRWConnectionInfo.h"

#include <string>

namespace XRW {

class XRW_RUNTIME_API XRWAgentConnectionInfo : public XRWConnectionInfo {
public:
    // The protocol name of connections that go through an agent: "agent".
    static const std::string protocolAgent;
};

} // namespace XRW
