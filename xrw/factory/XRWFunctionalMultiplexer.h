// SPDX-License-Identifier: Apache-2.0
// The registry of named local and agent creators for one product type, and its lookups.
#pragma once

#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/factory/XRWAgentCreator.h"
#include "xrw/factory/XRWAgentCreatorFunction.h"
#include "xrw/factory/XRWLocalCreator.h"
#include "xrw/factory/XRWLocalCreatorFunction.h"
#include "xrw/factory/XRWRegistrationResult.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWConnectionPrototype.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace XRW {

// Holds three independent maps keyed by creator name: in-process creators, agent creators,
// and agent parameters (names whose agent creator is called through createAgentWith).
// Names are exact byte strings: case-sensitive, no trimming, the empty name is a name.
// T is the product handle type; the registry never looks at a product, it returns what the
// creator returned, and an empty T means "nothing made".
//
// Lookups:
// - getLocal: the local creator under `name` makes the product; empty T when there is
//   none.
// - getAgent: the agent creator under `name` makes it, through createAgentWith (given a
//   fresh empty string) when `name` also has an agent parameter, else through
//   createAgent; empty T when there is no agent creator.
// - get: local side when the provider is empty, or its getConnection() gives an empty
//   handle, or that connection's isLocal(eid) is true (tested in this order, each only when
//   the one before did not decide); agent side otherwise. Then getLocal or getAgent. There
//   is no fallback to the other side.
// Exceptions from creators and from the provider or its connection pass through unchanged;
// a lookup never changes the registry.
//
// Registration never replaces an entry silently: add* keeps the entry stored first and
// reports Duplicate; replace* is the explicit overwrite. Empty creators are refused. The
// remove* operations take entries out; the two-argument forms take an entry out only while
// it still holds what the caller stored, which is how XRWScopedRegistration undoes its own
// entries without touching anyone else's.
//
// Threads: there is no lock. Any number of lookups, listings and copies from this registry
// may run at once. Registration and removal change the maps: they must not overlap any
// other operation on the same registry (lookups included), so modules register before
// lookups begin (for example while they are loaded) and unregister after lookups end.
// Distinct registries are independent. Creators may be called from several threads at once.
//
// Plain value type. A copy holds its own three maps that share the creator objects with the
// source; changing one registry never changes the other. Destruction releases every entry.
template <class T> class XRWFunctionalMultiplexer {
public:
    using Product = T;
    using LocalCreator = XRWLocalCreator<T>;
    using AgentCreator = XRWAgentCreator<T>;
    using LocalCreatorHandle = boost::shared_ptr<LocalCreator>;
    using AgentCreatorHandle = boost::shared_ptr<AgentCreator>;
    using LocalCreatorMap = std::map<std::string, LocalCreatorHandle>;
    using AgentCreatorMap = std::map<std::string, AgentCreatorHandle>;
    using AgentParameterMap = std::map<std::string, std::string>;

    XRWFunctionalMultiplexer() = default;
    XRWFunctionalMultiplexer(const XRWFunctionalMultiplexer&) = default;
    XRWFunctionalMultiplexer& operator=(const XRWFunctionalMultiplexer&) = default;
    ~XRWFunctionalMultiplexer() = default;

    // The three lookups, as described above.
    T getLocal(boost::intrusive_ptr<XRWAccessProviderPrototype> provider,
               const std::string& name) const;
    T getAgent(const XRWEID& eid, boost::intrusive_ptr<XRWAccessProviderPrototype> provider,
               const std::string& name) const;
    T get(const XRWEID& eid, boost::intrusive_ptr<XRWAccessProviderPrototype> provider,
          const std::string& name) const;

    // Stores `creator` under `name`: Registered, or Duplicate when the name already has a
    // local creator (which stays), or EmptyCreator for an empty reference.
    [[nodiscard]] XRWRegistrationResult addLocalCreator(const std::string& name,
                                                        LocalCreatorHandle creator);
    // Stores `creator` under `name` in place of any local creator there: Replaced or
    // Registered, or EmptyCreator for an empty reference (the old entry then stays).
    XRWRegistrationResult replaceLocalCreator(const std::string& name, LocalCreatorHandle creator);
    // Takes the local creator under `name` out; false when there was none.
    bool removeLocalCreator(const std::string& name);
    // Takes the local creator under `name` out only if it is `creator`; false otherwise.
    bool removeLocalCreator(const std::string& name, const LocalCreatorHandle& creator);

    // As the local forms, for the agent creators.
    [[nodiscard]] XRWRegistrationResult addAgentCreator(const std::string& name,
                                                        AgentCreatorHandle creator);
    XRWRegistrationResult replaceAgentCreator(const std::string& name, AgentCreatorHandle creator);
    bool removeAgentCreator(const std::string& name);
    bool removeAgentCreator(const std::string& name, const AgentCreatorHandle& creator);

    // Marks `name` for createAgentWith and stores `value` with it (the lookups never read
    // the value). add: Registered, or Duplicate when the name is already marked (its value
    // stays). replace: Replaced or Registered. The two-argument remove takes the entry out
    // only while its value is still `value`.
    [[nodiscard]] XRWRegistrationResult addAgentParameter(const std::string& name,
                                                          const std::string& value);
    XRWRegistrationResult replaceAgentParameter(const std::string& name, const std::string& value);
    bool removeAgentParameter(const std::string& name);
    bool removeAgentParameter(const std::string& name, const std::string& value);

    // Creators from callables (see makeLocalCreator and makeAgentCreator): the same results
    // as the forms above; an empty callable gives EmptyCreator.
    template <class F, std::enable_if_t<isLocalCreatorCallable<T, F>, int> = 0>
    [[nodiscard]] XRWRegistrationResult addLocalCreator(const std::string& name, F&& function) {
        return addLocalCreator(name, makeLocalCreator<T>(std::forward<F>(function)));
    }
    template <class F, std::enable_if_t<isLocalCreatorCallable<T, F>, int> = 0>
    XRWRegistrationResult replaceLocalCreator(const std::string& name, F&& function) {
        return replaceLocalCreator(name, makeLocalCreator<T>(std::forward<F>(function)));
    }
    template <class F, std::enable_if_t<isAgentCreatorCallable<T, F>, int> = 0>
    [[nodiscard]] XRWRegistrationResult addAgentCreator(const std::string& name, F&& agent) {
        return addAgentCreator(name, makeAgentCreator<T>(std::forward<F>(agent)));
    }
    template <
        class F, class G,
        std::enable_if_t<isAgentCreatorCallable<T, F> && isAgentWithCreatorCallable<T, G>, int> = 0>
    [[nodiscard]] XRWRegistrationResult addAgentCreator(const std::string& name, F&& agent,
                                                        G&& agentWith) {
        return addAgentCreator(
            name, makeAgentCreator<T>(std::forward<F>(agent), std::forward<G>(agentWith)));
    }
    template <class F, std::enable_if_t<isAgentCreatorCallable<T, F>, int> = 0>
    XRWRegistrationResult replaceAgentCreator(const std::string& name, F&& agent) {
        return replaceAgentCreator(name, makeAgentCreator<T>(std::forward<F>(agent)));
    }
    template <
        class F, class G,
        std::enable_if_t<isAgentCreatorCallable<T, F> && isAgentWithCreatorCallable<T, G>, int> = 0>
    XRWRegistrationResult replaceAgentCreator(const std::string& name, F&& agent, G&& agentWith) {
        return replaceAgentCreator(
            name, makeAgentCreator<T>(std::forward<F>(agent), std::forward<G>(agentWith)));
    }

    // The names in each map, in the maps' byte order; for tools and diagnostics.
    std::vector<std::string> localCreatorNames() const;
    std::vector<std::string> agentCreatorNames() const;
    std::vector<std::string> agentParameterNames() const;

private:
    LocalCreatorMap m_localCreators;
    AgentCreatorMap m_agentCreators;
    AgentParameterMap m_agentParameters;
};

template <class T>
T XRWFunctionalMultiplexer<T>::getLocal(boost::intrusive_ptr<XRWAccessProviderPrototype> provider,
                                        const std::string& name) const {
    typename LocalCreatorMap::const_iterator found = m_localCreators.find(name);
    if (found == m_localCreators.end()) {
        return T();
    }
    return found->second->createLocal(provider);
}

template <class T>
T XRWFunctionalMultiplexer<T>::getAgent(const XRWEID& eid,
                                        boost::intrusive_ptr<XRWAccessProviderPrototype> provider,
                                        const std::string& name) const {
    typename AgentCreatorMap::const_iterator found = m_agentCreators.find(name);
    if (found == m_agentCreators.end()) {
        return T();
    }
    std::string parameter;
    if (m_agentParameters.find(name) != m_agentParameters.end()) {
        return found->second->createAgentWith(eid, provider, parameter);
    }
    return found->second->createAgent(eid, provider);
}

template <class T>
T XRWFunctionalMultiplexer<T>::get(const XRWEID& eid,
                                   boost::intrusive_ptr<XRWAccessProviderPrototype> provider,
                                   const std::string& name) const {
    bool local = true;
    if (provider) {
        boost::intrusive_ptr<XRWConnectionPrototype> connection = provider->getConnection();
        local = !connection || connection->isLocal(eid);
    }
    if (local) {
        return getLocal(provider, name);
    }
    return getAgent(eid, provider, name);
}

namespace detail {

template <class Map, class Value>
XRWRegistrationResult addEntry(Map& map, const std::string& name, Value&& value) {
    return map.emplace(name, std::forward<Value>(value)).second ? XRWRegistrationResult::Registered
                                                                : XRWRegistrationResult::Duplicate;
}

template <class Map, class Value>
XRWRegistrationResult replaceEntry(Map& map, const std::string& name, Value&& value) {
    return map.insert_or_assign(name, std::forward<Value>(value)).second
               ? XRWRegistrationResult::Registered
               : XRWRegistrationResult::Replaced;
}

template <class Map, class Value>
bool removeEntryIf(Map& map, const std::string& name, const Value& value) {
    typename Map::iterator found = map.find(name);
    if (found == map.end() || !(found->second == value)) {
        return false;
    }
    map.erase(found);
    return true;
}

template <class Map> std::vector<std::string> namesOf(const Map& map) {
    std::vector<std::string> names;
    names.reserve(map.size());
    for (const typename Map::value_type& entry : map) {
        names.push_back(entry.first);
    }
    return names;
}

} // namespace detail

template <class T>
XRWRegistrationResult XRWFunctionalMultiplexer<T>::addLocalCreator(const std::string& name,
                                                                   LocalCreatorHandle creator) {
    if (!creator) {
        return XRWRegistrationResult::EmptyCreator;
    }
    return detail::addEntry(m_localCreators, name, std::move(creator));
}

template <class T>
XRWRegistrationResult XRWFunctionalMultiplexer<T>::replaceLocalCreator(const std::string& name,
                                                                       LocalCreatorHandle creator) {
    if (!creator) {
        return XRWRegistrationResult::EmptyCreator;
    }
    return detail::replaceEntry(m_localCreators, name, std::move(creator));
}

template <class T> bool XRWFunctionalMultiplexer<T>::removeLocalCreator(const std::string& name) {
    return m_localCreators.erase(name) != 0;
}

template <class T>
bool XRWFunctionalMultiplexer<T>::removeLocalCreator(const std::string& name,
                                                     const LocalCreatorHandle& creator) {
    return detail::removeEntryIf(m_localCreators, name, creator);
}

template <class T>
XRWRegistrationResult XRWFunctionalMultiplexer<T>::addAgentCreator(const std::string& name,
                                                                   AgentCreatorHandle creator) {
    if (!creator) {
        return XRWRegistrationResult::EmptyCreator;
    }
    return detail::addEntry(m_agentCreators, name, std::move(creator));
}

template <class T>
XRWRegistrationResult XRWFunctionalMultiplexer<T>::replaceAgentCreator(const std::string& name,
                                                                       AgentCreatorHandle creator) {
    if (!creator) {
        return XRWRegistrationResult::EmptyCreator;
    }
    return detail::replaceEntry(m_agentCreators, name, std::move(creator));
}

template <class T> bool XRWFunctionalMultiplexer<T>::removeAgentCreator(const std::string& name) {
    return m_agentCreators.erase(name) != 0;
}

template <class T>
bool XRWFunctionalMultiplexer<T>::removeAgentCreator(const std::string& name,
                                                     const AgentCreatorHandle& creator) {
    return detail::removeEntryIf(m_agentCreators, name, creator);
}

template <class T>
XRWRegistrationResult XRWFunctionalMultiplexer<T>::addAgentParameter(const std::string& name,
                                                                     const std::string& value) {
    return detail::addEntry(m_agentParameters, name, value);
}

template <class T>
XRWRegistrationResult XRWFunctionalMultiplexer<T>::replaceAgentParameter(const std::string& name,
                                                                         const std::string& value) {
    return detail::replaceEntry(m_agentParameters, name, value);
}

template <class T> bool XRWFunctionalMultiplexer<T>::removeAgentParameter(const std::string& name) {
    return m_agentParameters.erase(name) != 0;
}

template <class T>
bool XRWFunctionalMultiplexer<T>::removeAgentParameter(const std::string& name,
                                                       const std::string& value) {
    return detail::removeEntryIf(m_agentParameters, name, value);
}

template <class T> std::vector<std::string> XRWFunctionalMultiplexer<T>::localCreatorNames() const {
    return detail::namesOf(m_localCreators);
}

template <class T> std::vector<std::string> XRWFunctionalMultiplexer<T>::agentCreatorNames() const {
    return detail::namesOf(m_agentCreators);
}

template <class T>
std::vector<std::string> XRWFunctionalMultiplexer<T>::agentParameterNames() const {
    return detail::namesOf(m_agentParameters);
}

extern template class XRW_API XRWFunctionalMultiplexer<boost::shared_ptr<XRWHaulControl>>;
extern template class XRW_API
    XRWFunctionalMultiplexer<boost::intrusive_ptr<XRWHaulSerializerPrototype>>;
extern template class XRW_API
    XRWFunctionalMultiplexer<boost::intrusive_ptr<XRWHaulDeserializerPrototype>>;

} // namespace XRW
