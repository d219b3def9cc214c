// SPDX-License-Identifier: Apache-2.0
// The control requests a host sends to another host's agent, over gRPC with mutual TLS.
#pragma once

#include "xrw/agent/client/XRWAgentCredentials.h"
#include "xrw/agent/client/XRWAgentDescription.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"

#include "xrw/agent/transport/XRWSslContext.h"
#include "xrw/agent/transport/XRWSslPipe.h"
#include "xrw/runtime/XRWCancellation.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

    // What Wait, Complete and Finish report of a remote endpoint.
    struct Outcome {
        int code = 0;
        std::string text;
        std::map<std::string, std::string> results;
    };

    // The steps of a remote endpoint (see XRWAgentControl.proto). Each returns 0 when the
    // agent answered (wait/complete/finish then put the endpoint's own result in `out`), or
    // non-zero with the reason in the agent's error text. A cancellation given to wait()
    // cancels the request when it fires.
    int open(const std::string& kind, const std::string& role, const std::string& name,
             const std::map<std::string, std::string>& parameters, std::uint64_t& endpoint,
             std::uint64_t& expectedSize, std::chrono::milliseconds deadline);
    // `forPeer` (not the default) asks for a token for that agent instead of for this host.
    int start(std::uint64_t endpoint, std::string& token, std::uint16_t& dataPort,
              std::chrono::milliseconds deadline, const XRWEID* forPeer = nullptr);
    // The same for a transfer over `connections` (1..16) data connections: `tokens` gets one
    // single-use token per connection, connection k's at index k.
    int start(std::uint64_t endpoint, unsigned connections, std::vector<std::string>& tokens,
              std::uint16_t& dataPort, std::chrono::milliseconds deadline,
              const XRWEID* forPeer = nullptr);
    // Tells the agent to send its source endpoint's bytes itself to the sink's agent of
    // `sinkEID` at `address`:`dataPort`, with `token` (given by that agent for this one).
    int push(std::uint64_t endpoint, const std::string& address, std::uint16_t dataPort,
             const XRWEID& sinkEID, const std::string& token, std::chrono::milliseconds deadline);
    // The same over one data connection per token (as start() gave them, in order).
    int push(std::uint64_t endpoint, const std::string& address, std::uint16_t dataPort,
             const XRWEID& sinkEID, const std::vector<std::string>& tokens,
             std::chrono::milliseconds deadline);
    const std::string& getAddress() const { return m_address; }
    int wait(std::uint64_t endpoint, Outcome& out, std::chrono::milliseconds deadline,
             boost::intrusive_ptr<XRWCancellation> cancellation =
                 boost::intrusive_ptr<XRWCancellation>());
    int complete(std::uint64_t endpoint, Outcome& out, std::chrono::milliseconds deadline);
    int finish(std::uint64_t endpoint, Outcome& out, std::chrono::milliseconds deadline);

    // Connects `pipe` (framed) to the agent's data port with `context`, requiring the
    // agent's EID, and sends `token` as its first message. Returns 0; non-zero with the
    // reason in the agent's error text.
    int openData(XRWSslPipe& pipe, boost::intrusive_ptr<XRWSslContext> context,
                 const std::string& token, std::uint16_t dataPort,
                 std::chrono::milliseconds timeout);

    const XRWEID& getPeerEID() const { return m_peer; }

private:
    struct Channel;
    std::shared_ptr<Channel> m_channel;
    std::string m_address;
    std::string m_target;
    XRWEID m_peer;
};

} // namespace XRW
