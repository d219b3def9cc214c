// SPDX-License-Identifier: Apache-2.0
// Registrations that are undone when their owner goes away, for modules that can be unloaded.
#pragma once

#include "xrw/factory/XRWFunctionalMultiplexer.h"
#include "xrw/factory/XRWRegistrationResult.h"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace XRW {

// Adds entries to any number of registries (of any product type) and remembers the ones it
// stored; reset() and the destructor take exactly those out again, newest first. An entry
// that another party has meanwhile replaced or removed is left as it is, and a Duplicate or
// EmptyCreator result stores nothing, so nothing is remembered for it. A module that may be
// unloaded keeps one of these in a static object: its destructor runs while the module is
// being closed, so no registry keeps a creator whose code is gone.
//
// The registries must outlive the scope (the process-wide kit does: the haul library stays
// loaded while any module that links it is loaded). The scope holds a reference to each
// creator it stored until it takes the entry out. Adding and undoing are registration, so
// the threading rule of XRWFunctionalMultiplexer applies: no lookup on the same registry
// may overlap them. Movable, not copyable; one thread at a time.
class XRWScopedRegistration {
public:
    XRWScopedRegistration() = default;
    XRWScopedRegistration(const XRWScopedRegistration&) = delete;
    XRWScopedRegistration& operator=(const XRWScopedRegistration&) = delete;
    XRWScopedRegistration(XRWScopedRegistration&& other) noexcept
        : m_undo(std::move(other.m_undo)) {
        other.m_undo.clear();
    }
    XRWScopedRegistration& operator=(XRWScopedRegistration&& other) noexcept {
        if (this != &other) {
            reset();
            m_undo = std::move(other.m_undo);
            other.m_undo.clear();
        }
        return *this;
    }
    ~XRWScopedRegistration() { reset(); }

    // registry.addLocalCreator(name, creator), remembered when it returns Registered.
    // `creator` is a creator handle or a callable (see makeLocalCreator).
    template <class T, class Creator>
    XRWRegistrationResult addLocalCreator(XRWFunctionalMultiplexer<T>& registry,
                                          const std::string& name, Creator&& creator) {
        typename XRWFunctionalMultiplexer<T>::LocalCreatorHandle handle =
            localCreatorHandle<T>(std::forward<Creator>(creator));
        std::function<void()> undo = [&registry, name, handle]() {
            registry.removeLocalCreator(name, handle);
        };
        return remembered(registry.addLocalCreator(name, handle), std::move(undo));
    }

    // registry.addAgentCreator(name, creator...), remembered when it returns Registered.
    // `creator` is a creator handle or one or two callables (see makeAgentCreator).
    template <class T, class... Creator>
    XRWRegistrationResult addAgentCreator(XRWFunctionalMultiplexer<T>& registry,
                                          const std::string& name, Creator&&... creator) {
        typename XRWFunctionalMultiplexer<T>::AgentCreatorHandle handle =
            agentCreatorHandle<T>(std::forward<Creator>(creator)...);
        std::function<void()> undo = [&registry, name, handle]() {
            registry.removeAgentCreator(name, handle);
        };
        return remembered(registry.addAgentCreator(name, handle), std::move(undo));
    }

    // registry.addAgentParameter(name, value), remembered when it returns Registered; undone
    // only while the stored value is still `value`.
    template <class T>
    XRWRegistrationResult addAgentParameter(XRWFunctionalMultiplexer<T>& registry,
                                            const std::string& name, const std::string& value) {
        std::function<void()> undo = [&registry, name, value]() {
            registry.removeAgentParameter(name, value);
        };
        return remembered(registry.addAgentParameter(name, value), std::move(undo));
    }

    // Takes out every entry this scope stored, newest first, and forgets them.
    void reset() noexcept {
        while (!m_undo.empty()) {
            m_undo.back()();
            m_undo.pop_back();
        }
    }

    // The number of entries this scope has stored and not yet taken out.
    std::size_t size() const { return m_undo.size(); }
    bool empty() const { return m_undo.empty(); }

private:
    template <class T, class Creator>
    static typename XRWFunctionalMultiplexer<T>::LocalCreatorHandle
    localCreatorHandle(Creator&& creator) {
        if constexpr (std::is_convertible_v<
                          Creator, typename XRWFunctionalMultiplexer<T>::LocalCreatorHandle>) {
            return std::forward<Creator>(creator);
        } else {
            return makeLocalCreator<T>(std::forward<Creator>(creator));
        }
    }

    template <class T, class... Creator>
    static typename XRWFunctionalMultiplexer<T>::AgentCreatorHandle
    agentCreatorHandle(Creator&&... creator) {
        if constexpr (sizeof...(Creator) == 1 &&
                      (std::is_convertible_v<
                           Creator, typename XRWFunctionalMultiplexer<T>::AgentCreatorHandle> &&
                       ...)) {
            return (std::forward<Creator>(creator), ...);
        } else {
            return makeAgentCreator<T>(std::forward<Creator>(creator)...);
        }
    }

    // Keeps `undo` when `result` says the entry was stored. The undo action is made before
    // the registry is changed; should keeping it fail (allocation), the entry is taken out
    // at once and the failure passes on, so the registry never holds an entry that no scope
    // will undo.
    XRWRegistrationResult remembered(XRWRegistrationResult result, std::function<void()> undo) {
        if (result == XRWRegistrationResult::Registered) {
            try {
                m_undo.push_back(std::move(undo));
            } catch (...) {
                undo();
                throw;
            }
        }
        return result;
    }

    std::vector<std::function<void()>> m_undo;
};

} // namespace XRW
