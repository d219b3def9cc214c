// SPDX-License-Identifier: Apache-2.0
// A connection from this host's agent to one agent, as the agent access provider hands it out.
#pragma once

#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWConnectionPrototype.h"
#include "xrw/runtime/XRWEID.h"

#include <atomic>
#include <string>

namespace XRW {

// Held through intrusive_ptr. Knows this host's EID (`own`), the peer's EID and where the
// peer's agent listens (`target`: the TLS pipe's protocol, an address and a port). The
// connection to this host itself has peer == own and no target.
//
// isLocal(eid) is true exactly for this host's own EID, whichever peer the connection
// leads to: it answers "is that environment served in this process". isConnected() is true
// until markFailed() says otherwise. Every member may be called from any thread.
class XRW_RUNTIME_API XRWAgentConnection : public XRWConnectionPrototype {
public:
    XRWAgentConnection(const XRWEID& own, const XRWEID& peer, const XRWConnectionInfo& target);

    // "address:port" of the peer's agent; empty for the connection to this host.
    std::string getPeerAddress() const override;
    bool isConnected() const override;
    bool isLocal(const XRWEID& eid) const override;

    const XRWEID& getOwnEID() const { return m_own; }
    const XRWEID& getPeerEID() const { return m_peer; }
    const XRWConnectionInfo& getTarget() const { return m_target; }

    // Marks the connection unusable (the peer's agent failed); the provider then makes a
    // new one on the next request.
    void markFailed() { m_failed = true; }

protected:
    ~XRWAgentConnection() override;

private:
    XRWEID m_own;
    XRWEID m_peer;
    XRWConnectionInfo m_target;
    std::atomic<bool> m_failed{false};
};

} // namespace XRW
