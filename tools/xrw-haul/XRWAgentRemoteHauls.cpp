// SPDX-License-Identifier: Apache-2.0
// xrw-haul-agent.so: the runner's hauls between hosts over the agent client.
#include "tools/xrw-haul/XRWPlacedHaulControl.h"
#include "tools/xrw-haul/XRWRemoteHauls.h"
#include "xrw/agent/client/XRWAgentClientPool.h"
#include "xrw/agent/client/XRWAgentEndpoints.h"
#include "xrw/runtime/XRWAgentAccessProvider.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <new>
#include <utility>
#include <vector>

#ifndef XRW_HAUL_VERSION
// Makes hauls that have a side on another host and hands them out through a C factory function.
// placedControl reads the access provider and the TLS credentials from the process's
// configuration, so that must be loaded first, and refuses the haul when the two name different
// EIDs. It then registers the agent creators for the haul's name and builds a control that knows
// each side's EID. The object has to outlive the haul, because its destructor takes those creators
// out again.
#define XRW_HAUL_VERSION "unknown"
#endif

namespace XRW {

namespace {

class XRWAgentRemoteHauls final : public XRWRemoteHauls {
public:
    ~XRWAgentRemoteHauls() override {
        for (const std::pair<XRWHaulKind, std::string>& creators : m_agentCreators) {
            XRWAgentEndpoints::unregisterCreators(creators.first, creators.second);
        }
    }

    // Returns an empty text with `control` set, or the reason with `control` left as it was. Every
    // refusal comes before the registration, so a refused call adds no creators.
    std::string placedControl(XRWHaulKind kind, const std::string& name,
                              const XRWHaulLocation& from, const XRWHaulLocation& to,
                              unsigned dataConnections,
                              boost::shared_ptr<XRWHaulControl>& control) override {
        boost::intrusive_ptr<XRWAgentAccessProvider> provider =
            XRWAgentAccessProvider::fromConfiguration();
        if (!provider) {
            return std::string("--config: ") + getErrorMessage();
        }
        std::string error;
        auto credentials = XRWAgentClientPool::credentials(&error);
        if (!credentials) {
            return "--config: " + error;
        }
        if (credentials->getOwnEID() != provider->getOwnEID()) {
            return "--config: the certificate names EID " + credentials->getOwnEID().toString() +
                   ", but /system/agent/eid is " + provider->getOwnEID().toString();
        }
        XRWRemoteSessionOptions options;
        // 0 means that no count was asked for, so the options come from the configuration. With 4,
        // only dataConnections is set and the other options keep their defaults.
        if (dataConnections != 0) {
            options.dataConnections = dataConnections;
        } else if (XRWRemoteSessionOptions::fromConfiguration(options) != 0) {
            return std::string("--config: ") + getErrorMessage();
        }
        // The agent creators of this kind and name; a name that has them already keeps its
        // own, with their options.
        if (XRWAgentEndpoints::registerCreators(kind, name, &error, options)) {
            // Remembers only what this call registered, so the destructor leaves alone creators
            // that were there before.
            m_agentCreators.emplace_back(kind, name);
        }
        control.reset(new XRWPlacedHaulControl(kind, name, provider,
                                               from.remote ? from.eid : provider->getOwnEID(),
                                               to.remote ? to.eid : provider->getOwnEID()));
        return std::string();
    }

private:
    // The agent creators this object registered, taken out again by the destructor.
    std::vector<std::pair<XRWHaulKind, std::string>> m_agentCreators;
};

} // namespace

} // namespace XRW

extern "C" {

// A const at namespace scope has internal linkage in C++; this extern declaration ahead of the
// definition is what exports it.
__attribute__((visibility("default"))) extern const char* const xrw_haul_agent_version;
const char* const xrw_haul_agent_version = XRW_HAUL_VERSION;

// Returns null when memory runs out, and the caller owns the object.
__attribute__((visibility("default"))) XRW::XRWRemoteHauls* xrw_haul_agent_create() {
    return new (std::nothrow) XRW::XRWAgentRemoteHauls();
}
}
