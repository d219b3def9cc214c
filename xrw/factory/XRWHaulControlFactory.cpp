// SPDX-License-Identifier: Apache-2.0
// The factory's special members and its 72 getters, generated from the registry table.
#include "xrw/factory/XRWHaulControlFactory.h"

namespace XRW {

// Defines the factory's special members and, by expanding the registry table, four functions per
// row. One hands out the row's registry for registering creators; the other three forward their
// arguments to that registry and return its result unchanged.
XRWHaulControlFactory::XRWHaulControlFactory() = default;
XRWHaulControlFactory::XRWHaulControlFactory(const XRWHaulControlFactory& other) = default;
// Assigns the registries one after another in table order, so a lookup running meanwhile could
// meet new and old ones side by side.
XRWHaulControlFactory&
XRWHaulControlFactory::operator=(const XRWHaulControlFactory& other) = default;
XRWHaulControlFactory::~XRWHaulControlFactory() = default;

// The row (Backup, Control) yields getBackupControlLocal, which reads m_multiplexerBackupControl.
// The signatures must match the header's expansion of the same table. Since the header gives this
// macro other bodies, the table has to undefine it at its end, or this would be an incompatible
// redefinition. A Product with a comma outside parentheses would split into extra arguments.
#define XRW_HAUL_REGISTRY(Kind, Role, Product)                                                     \
    XRWFunctionalMultiplexer<Product>& XRWHaulControlFactory::get##Kind##Role##Multiplexer() {     \
        return m_multiplexer##Kind##Role;                                                          \
    }                                                                                              \
    Product XRWHaulControlFactory::get##Kind##Role##Local(                                         \
        boost::intrusive_ptr<XRWAccessProviderPrototype> provider, const std::string& name)        \
        const {                                                                                    \
        return m_multiplexer##Kind##Role.getLocal(provider, name);                                 \
    }                                                                                              \
    Product XRWHaulControlFactory::get##Kind##Role##Agent(                                         \
        const XRWEID& eid, boost::intrusive_ptr<XRWAccessProviderPrototype> provider,              \
        const std::string& name) const {                                                           \
        return m_multiplexer##Kind##Role.getAgent(eid, provider, name);                            \
    }                                                                                              \
    Product XRWHaulControlFactory::get##Kind##Role(                                                \
        const XRWEID& eid, boost::intrusive_ptr<XRWAccessProviderPrototype> provider,              \
        const std::string& name) const {                                                           \
        return m_multiplexer##Kind##Role.get(eid, provider, name);                                 \
    }
#include "xrw/factory/XRWHaulControlFactory.def"

} // namespace XRW
