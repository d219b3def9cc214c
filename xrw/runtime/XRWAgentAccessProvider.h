// SPDX-License-Identifier: Apache-2.0
// The access provider of a host's agent: its own EID, and connections to other agents.
#pragma once

#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWAgentConnection.h"
#include "xrw/runtime/XRWEID.h"

#include <map>
#include <mutex>

namespace XRW {

// Held through intrusive_ptr; every member may be called from any thread.
//
// getConnection() gives the connection of this host (its isLocal(eid) is true for the own
// EID only), which is what the factory's registries ask to choose between local and agent
// creators. getConnectionTo(eid) gives the connection to another agent, made from the
// current configuration by the rules of XRWHaulControl::checkConnectionParams: the
// configuration maps the EID ("eid EID = PROTOCOL ADDRESS PORT"), a mapped address "local"
// stands for this host's own access address (getConfigAgentAccessAddress). The protocol
// must be the TLS pipe's ("XRWSslPipe", or "tls" for short) and the port non-zero: there is
// no plain-text connection between agents. A connection is reused while the configuration
// maps the EID the same way and the connection has not been marked failed.
class XRW_RUNTIME_API XRWAgentAccessProvider : public XRWAccessProviderPrototype {
public:
    // The configuration key of the own EID: "/system/agent/eid".
    static const char* const m_ownEIDKey;

    explicit XRWAgentAccessProvider(const XRWEID& own);

    // A provider for the EID the current configuration names; an empty handle with the
    // reason in the agent's error text when it names none or an invalid one.
    static boost::intrusive_ptr<XRWAgentAccessProvider> fromConfiguration();

    boost::intrusive_ptr<XRWConnectionPrototype> getConnection() override;

    // The connection to `eid` (for the own EID: the connection of this host), or an empty
    // handle with the reason in the agent's error text.
    boost::intrusive_ptr<XRWAgentConnection> getConnectionTo(const XRWEID& eid);

    const XRWEID& getOwnEID() const { return m_own; }

protected:
    ~XRWAgentAccessProvider() override;

private:
    XRWEID m_own;
    boost::intrusive_ptr<XRWAgentConnection> m_self;
    std::mutex m_lock;
    std::map<XRWEID, boost::intrusive_ptr<XRWAgentConnection>> m_connections;
};

} // namespace XRW
