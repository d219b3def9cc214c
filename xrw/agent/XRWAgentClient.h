// SPDX-License-Identifier: Apache-2.0
// The control requests a host sends to another host's agent, over gRPC with mutual TLS.
#pragma once

#include "xrw/agent/XRWAgentCredentials.h"
#include "xrw/agent/XRWAgentDescription.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace XRW {

// One channel to one agent, whose certificate must name `peer`. Requests carry a deadline
// (gRPC's), so none waits longer than it is given. Copies share the channel; any thread
// may send requests.
class XRW_API XRWAgentClient {
public:
    XRWAgentClient(const XRWAgentCredentials& credentials, const std::string& address,
                   std::uint16_t port, const XRWEID& peer);
    ~XRWAgentClient();

    // Asks the agent who it is and what it serves. Returns 0 and fills `out`; otherwise
    // non-zero (the gRPC status code, or -1 for an answer that does not fit) with the
    // reason in the agent's error text, which names the agent's address.
    int describe(XRWAgentDescription& out, std::chrono::milliseconds deadline);

private:
    struct Channel;
    std::shared_ptr<Channel> m_channel;
    std::string m_target;
    XRWEID m_peer;
};

} // namespace XRW
