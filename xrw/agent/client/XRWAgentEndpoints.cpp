// SPDX-License-Identifier: Apache-2.0
#include "xrw/agent/client/XRWAgentEndpoints.h"

#include "xrw/agent/client/XRWAgentClientPool.h"
#include "xrw/agent/client/internal/XRWRemoteDeserializer.h"
#include "xrw/agent/client/internal/XRWRemoteSerializer.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/module/XRWHaulRegistries.h"
#include "xrw/module/XRWHaulRole.h"
#include "xrw/runtime/XRWAgentAccessProvider.h"
#include "xrw/runtime/XRWErrorMessage.h"

#include <set>
#include <utility>

namespace XRW {

namespace {

// The session for (kind, role, name) on the agent of `eid`, or null with the reason.
std::unique_ptr<XRWRemoteEndpointSession>
sessionFor(const XRWEID& eid, const boost::intrusive_ptr<XRWAccessProviderPrototype>& provider,
           XRWHaulKind kind, XRWHaulRole role, const std::string& name,
           const XRWRemoteSessionOptions& options) {
    // A null provider ends here too, as the cast of a null pointer gives null.
    auto* agents = dynamic_cast<XRWAgentAccessProvider*>(provider.get());
    if (agents == nullptr) {
        setErrorMessage("A remote endpoint needs an agent access provider to reach EID %s",
                        eid.toString().c_str());
        return nullptr;
    }
    auto connection = agents->getConnectionTo(eid);
    // No message is set here, so any text left by getConnectionTo() stays in place for the caller.
    if (!connection) {
        return nullptr;
    }
    std::string error;
    std::shared_ptr<const XRWAgentCredentials> credentials;
    const XRWConnectionInfo& target = connection->getTarget();
    auto client =
        XRWAgentClientPool::client(target.m_address, target.m_port, eid, &error, &credentials);
    if (!client) {
        // The pool reports through a string, while creators report through the agent's error text,
        // so the reason is carried over. Passing it as an argument keeps a percent sign in it from
        // being read as a format.
        setErrorMessage("%s", error.c_str());
        return nullptr;
    }
    // The session copies the credentials the pool returned with this client, so its data
    // connections present the same certificate as its control requests, even if the files change
    // later.
    return std::make_unique<XRWRemoteEndpointSession>(
        std::move(client), *credentials, toString(kind), toString(role), name, options);
}

} // namespace

// Registers both directions or neither. No agent is contacted here; that is left to the creators
// when they are called.
bool XRWAgentEndpoints::registerCreators(XRWHaulKind kind, const std::string& name,
                                         std::string* error,
                                         const XRWRemoteSessionOptions& options) {
    auto& factory = XRWFunctionality<XRWHaulControlFactory>::kit();
    auto& serializers = XRWHaulRegistries::serializer(factory, kind);
    auto& deserializers = XRWHaulRegistries::deserializer(factory, kind);
    // Everything is captured by value, because the creator outlives this call and its reference
    // parameters.
    auto madeSerializer = [kind, name,
                           options](const XRWEID& eid,
                                    boost::intrusive_ptr<XRWAccessProviderPrototype> provider) {
        auto session = sessionFor(eid, provider, kind, XRWHaulRole::Serializer, name, options);
        // An empty handle tells the caller of the failure; sessionFor() has dealt with the reason.
        return session ? boost::intrusive_ptr<XRWHaulSerializerPrototype>(
                             new XRWRemoteSerializer(std::move(session)))
                       : boost::intrusive_ptr<XRWHaulSerializerPrototype>();
    };
    auto madeDeserializer = [kind, name,
                             options](const XRWEID& eid,
                                      boost::intrusive_ptr<XRWAccessProviderPrototype> provider) {
        auto session = sessionFor(eid, provider, kind, XRWHaulRole::Deserializer, name, options);
        return session ? boost::intrusive_ptr<XRWHaulDeserializerPrototype>(
                             new XRWRemoteDeserializer(std::move(session)))
                       : boost::intrusive_ptr<XRWHaulDeserializerPrototype>();
    };
    // When this fails there is nothing to undo, and the entry under that name must stay, since it
    // belongs to an earlier registration.
    if (serializers.addAgentCreator(name, madeSerializer) != XRWRegistrationResult::Registered) {
        *error = std::string("An agent serializer of kind ") + toString(kind) + " named \"" + name +
                 "\" is registered already";
        return false;
    }
    if (deserializers.addAgentCreator(name, madeDeserializer) !=
        XRWRegistrationResult::Registered) {
        // Takes back the serializer added just above. If only the deserializer name was taken,
        // leaving it would register half a pair and make a later attempt fail on the serializer.
        serializers.removeAgentCreator(name);
        *error = std::string("An agent deserializer of kind ") + toString(kind) + " named \"" +
                 name + "\" is registered already";
        return false;
    }
    return true;
}

unsigned XRWAgentEndpoints::registerFromDescription(const XRWAgentDescription& description,
                                                    const XRWRemoteSessionOptions& options) {
    // A set, because an agent lists the two roles as separate entries: a "File" Serializer and a
    // "File" Deserializer, both named "a", become one pair and count once.
    std::set<std::pair<XRWHaulKind, std::string>> pairs;
    for (const auto& entry : description.entries) {
        XRWHaulKind kind;
        // Entries of other roles and of kinds this host can't parse are skipped. `kind` has no
        // value until parseHaulKind() succeeds, so it is used only inside this branch. One role is
        // enough to have both creators registered.
        if ((entry.role == "Serializer" || entry.role == "Deserializer") &&
            parseHaulKind(entry.kind, &kind)) {
            pairs.insert({kind, entry.name});
        }
    }
    unsigned registered = 0;
    for (const auto& pair : pairs) {
        std::string ignored;
        // A name already taken is not an error here: its text is dropped, the pair is not counted,
        // and the loop goes on.
        if (registerCreators(pair.first, pair.second, &ignored, options)) {
            ++registered;
        }
    }
    return registered;
}

// Removes by name alone, whoever registered it, so call it only for a pair that registerCreators()
// accepted.
void XRWAgentEndpoints::unregisterCreators(XRWHaulKind kind, const std::string& name) {
    auto& factory = XRWFunctionality<XRWHaulControlFactory>::kit();
    XRWHaulRegistries::serializer(factory, kind).removeAgentCreator(name);
    XRWHaulRegistries::deserializer(factory, kind).removeAgentCreator(name);
}

} // namespace XRW
