// SPDX-License-Identifier: Apache-2.0
// Agent creators that make this host's proxies of endpoints served by other hosts' agents.
#pragma once

#include "xrw/agent/client/XRWAgentDescription.h"
#include "xrw/agent/client/XRWRemoteSessionOptions.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/runtime/XRWExport.h"

#include <string>

namespace XRW {

// Registers, in the factory's Serializer and Deserializer registries of `kind`, agent
// creators under `name`: getXxxSerializer(eid, provider, name) (and the agent getters) with
// an EID that the provider's connection says is not local then give an XRWRemoteSerializer
// (XRWRemoteDeserializer) for the endpoint of that kind and name on the agent of that EID.
// The naming rule: an agent creator's name is the name of the creator on the remote agent.
//
// The provider must be an XRWAgentAccessProvider (it maps the EID to the agent's address);
// the credentials are the configuration's TLS files; every session a creator makes gets the
// `options` given when it was registered. A creator that cannot make its proxy returns an
// empty handle with the reason in the agent's error text.
//
// register() returns false with the reason in `error` when a name is taken in either
// registry (nothing is then registered); unregister() removes what register() added.
// Both run while no lookup does (the factory's rule for registering).
class XRW_API XRWAgentEndpoints {
public:
    static bool
    registerCreators(XRWHaulKind kind, const std::string& name, std::string* error,
                     const XRWRemoteSessionOptions& options = XRWRemoteSessionOptions());
    static void unregisterCreators(XRWHaulKind kind, const std::string& name);

    // Registers creators for every (kind, name) of a serializer or deserializer that an
    // agent described (XRWAgentClient::describe); names already registered are left as
    // they are. Returns how many pairs were registered.
    static unsigned
    registerFromDescription(const XRWAgentDescription& description,
                            const XRWRemoteSessionOptions& options = XRWRemoteSessionOptions());
};

} // namespace XRW
