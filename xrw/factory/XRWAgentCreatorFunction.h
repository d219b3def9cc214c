// SPDX-License-Identifier: Apache-2.0
// An agent creator that calls function objects, so that a module needs no class per creator.
#pragma once

#include "xrw/factory/XRWAgentCreator.h"
#include "xrw/factory/XRWCreatorCallable.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

namespace XRW {

// createAgent(eid, provider) returns `agent(eid, provider)`. createAgentWith(eid, provider,
// parameter) returns `agentWith(eid, provider, parameter)`; when AgentWith is
// std::nullptr_t there is no second callable and createAgentWith returns
// `agent(eid, provider)`, leaving the string alone. The creator owns the callables; their
// code must stay loaded as long as the creator lives. Concurrent lookups call them
// concurrently.
template <class T, class Agent, class AgentWith = std::nullptr_t>
class XRWAgentCreatorFunction final : public XRWAgentCreator<T> {
public:
    static_assert(std::is_invocable_r_v<T, Agent&, const XRWEID&,
                                        boost::intrusive_ptr<XRWAccessProviderPrototype>>,
                  "an agent creator callable takes (const XRWEID&, "
                  "boost::intrusive_ptr<XRWAccessProviderPrototype>) "
                  "and returns T");
    static_assert(
        std::is_null_pointer_v<AgentWith> ||
            std::is_invocable_r_v<T, AgentWith&, const XRWEID&,
                                  boost::intrusive_ptr<XRWAccessProviderPrototype>, std::string&>,
        "an extended agent creator callable takes (const XRWEID&, "
        "boost::intrusive_ptr<XRWAccessProviderPrototype>, std::string&) and returns T");

    XRWAgentCreatorFunction(Agent agent, AgentWith agentWith)
        : m_agent(std::move(agent))
        , m_agentWith(std::move(agentWith)) {}

    T createAgent(const XRWEID& eid,
                  boost::intrusive_ptr<XRWAccessProviderPrototype> provider) override {
        return m_agent(eid, std::move(provider));
    }

    T createAgentWith(const XRWEID& eid, boost::intrusive_ptr<XRWAccessProviderPrototype> provider,
                      std::string& parameter) override {
        if constexpr (std::is_null_pointer_v<AgentWith>) {
            return m_agent(eid, std::move(provider));
        } else {
            return m_agentWith(eid, std::move(provider), parameter);
        }
    }

private:
    Agent m_agent;
    AgentWith m_agentWith;
};

// Whether F can serve as the createAgent callable of an agent creator of T.
template <class T, class F>
inline constexpr bool isAgentCreatorCallable =
    std::is_invocable_r_v<T, std::decay_t<F>&, const XRWEID&,
                          boost::intrusive_ptr<XRWAccessProviderPrototype>>;

// Whether G can serve as the createAgentWith callable of an agent creator of T.
template <class T, class G>
inline constexpr bool isAgentWithCreatorCallable =
    std::is_invocable_r_v<T, std::decay_t<G>&, const XRWEID&,
                          boost::intrusive_ptr<XRWAccessProviderPrototype>, std::string&>;

// A new creator whose two operations both call `agent`, or an empty reference when
// `agent` is empty, which registration refuses.
template <class T, class F> boost::shared_ptr<XRWAgentCreator<T>> makeAgentCreator(F&& agent) {
    using Agent = std::decay_t<F>;
    if (detail::isEmptyCallable<Agent>(agent)) {
        return boost::shared_ptr<XRWAgentCreator<T>>();
    }
    return boost::make_shared<XRWAgentCreatorFunction<T, Agent>>(std::forward<F>(agent), nullptr);
}

// A new creator whose createAgent calls `agent` and whose createAgentWith calls
// `agentWith`, or an empty reference when either is empty.
template <class T, class F, class G>
boost::shared_ptr<XRWAgentCreator<T>> makeAgentCreator(F&& agent, G&& agentWith) {
    using Agent = std::decay_t<F>;
    using AgentWith = std::decay_t<G>;
    if (detail::isEmptyCallable<Agent>(agent) || detail::isEmptyCallable<AgentWith>(agentWith)) {
        return boost::shared_ptr<XRWAgentCreator<T>>();
    }
    return boost::make_shared<XRWAgentCreatorFunction<T, Agent, AgentWith>>(
        std::forward<F>(agent), std::forward<G>(agentWith));
}

} // namespace XRW
