// SPDX-License-Identifier: Apache-2.0
// The agent access provider and its connections.
#include "xrw/runtime/XRWAgentAccessProvider.h"

#include "xrw/runtime/XRWAgentAccessAddress.h"
#include "xrw/runtime/XRWConfiguration.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWErrorMessage.h"
#include "xrw/runtime/XRWSslPipePrototype.h"

namespace XRW {

// Hands out connection objects from this host's agent: one fixed connection to the host itself,
// and one per peer EID built from the current configuration. A provider is made for one own EID,
// which fromConfiguration reads from the settings. getConnectionTo looks up and checks the peer's
// mapping, then keeps the connection in m_connections under m_lock. A connection holds no socket;
// openPipe does the dialling and passes on the peer EID that the mapping was looked up by.
const char* const XRWAgentAccessProvider::m_ownEIDKey = "/system/agent/eid";

XRWAgentConnection::XRWAgentConnection(const XRWEID& own, const XRWEID& peer,
                                       const XRWConnectionInfo& target)
    : m_own(own)
    , m_peer(peer)
    , m_target(target) {}

XRWAgentConnection::~XRWAgentConnection() = default;

std::string XRWAgentConnection::getPeerAddress() const {
    if (m_target.m_address.empty()) {
        return std::string();
    }
    return m_target.m_address + ":" + std::to_string(m_target.m_port);
}

// Reads only the flag set by markFailed, so true does not mean that the peer was ever reached.
// Nothing sets the flag back; a failed connection is replaced, not revived.
bool XRWAgentConnection::isConnected() const {
    return !m_failed;
}

bool XRWAgentConnection::isLocal(const XRWEID& eid) const {
    return eid == m_own;
}

XRWAgentAccessProvider::XRWAgentAccessProvider(const XRWEID& own)
    : m_own(own)
    , m_self(new XRWAgentConnection(own, own, XRWConnectionInfo())) {}

XRWAgentAccessProvider::~XRWAgentAccessProvider() = default;

boost::intrusive_ptr<XRWAgentAccessProvider> XRWAgentAccessProvider::fromConfiguration() {
    // The local handle keeps the snapshot, and the iterator into it, alive if the configuration is
    // replaced meanwhile. With no store the iterator is a mere placeholder, and the test below
    // checks the store first.
    auto store = XRWConfigurationStore::current();
    auto found = store ? store->m_settings.find(m_ownEIDKey)
                       : std::map<std::string, std::string>::const_iterator();
    if (!store || found == store->m_settings.end()) {
        setErrorMessage("The configuration does not name this agent's EID (%s)", m_ownEIDKey);
        return nullptr;
    }
    XRWEID own;
    if (own.fromString(found->second.c_str()) != 0) {
        setErrorMessage("The configuration's %s is not a valid EID", m_ownEIDKey);
        return nullptr;
    }
    return boost::intrusive_ptr<XRWAgentAccessProvider>(new XRWAgentAccessProvider(own));
}

boost::intrusive_ptr<XRWConnectionPrototype> XRWAgentAccessProvider::getConnection() {
    return m_self;
}

boost::intrusive_ptr<XRWAgentConnection>
XRWAgentAccessProvider::getConnectionTo(const XRWEID& eid) {
    if (eid == m_own) {
        return m_self;
    }
    XRWConnectionInfo target;
    if (XRWConfiguration::getLocalConfig().findMapping(eid, target) != 0) {
        setErrorMessage("Can't get connection info for EID %s", eid.toString().c_str());
        return nullptr;
    }
    if (target.m_protocol != XRWSslPipePrototype::getClassName() && target.m_protocol != "tls") {
        setErrorMessage("EID %s is mapped to protocol \"%s\"; agents are reached only through "
                        "the TLS pipe (XRWSslPipe or tls)",
                        eid.toString().c_str(), target.m_protocol.c_str());
        return nullptr;
    }
    if (target.m_port == 0) {
        setErrorMessage("EID %s is mapped without a port", eid.toString().c_str());
        return nullptr;
    }
    // The resolved address is written over "local", so the comparison below sees the real one: if
    // the host's address changes, the next call makes a new connection.
    if (target.m_address == "local" && getConfigAgentAccessAddress(target.m_address, "") != 0) {
        setErrorMessage("Can't determine own address");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    auto& slot = m_connections[eid];
    const XRWConnectionInfo* known = slot ? &slot->getTarget() : nullptr;
    // An empty slot is caught first, which keeps a null known from being read. A changed port, say
    // 4000 to 4001, replaces the connection; callers holding the old one keep it through their own
    // handles.
    if (!slot || !slot->isConnected() || known->m_address != target.m_address ||
        known->m_port != target.m_port || known->m_protocol != target.m_protocol) {
        slot = new XRWAgentConnection(m_own, eid, target);
    }
    return slot;
}

} // namespace XRW
