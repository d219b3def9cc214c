// SPDX-License-Identifier: Apache-2.0
// The factory: one creator registry per operation kind and product role, and their getters.
#pragma once

#include "xrw/endpoint/XRWHaulDeserializerPrototype.h"
#include "xrw/endpoint/XRWHaulSerializerPrototype.h"
#include "xrw/factory/XRWFunctionalMultiplexer.h"
#include "xrw/factory/XRWFunctionality.h"
#include "xrw/haul/XRWHaulControl.h"
#include "xrw/runtime/XRWAccessProviderPrototype.h"
#include "xrw/runtime/XRWEID.h"
#include "xrw/runtime/XRWExport.h"
#include "xrw/runtime/XRWRefCounter.h"

#include <boost/shared_ptr.hpp>

#include <string>

namespace XRW {

// Holds the 24 registries listed in XRWHaulControlFactory.def: for each operation kind
// (Backup, Restore, SelectiveRestore, MigrateV2P, MigrateP2V, MigrateV2V, File,
// PkgMMigrate) a Control registry of boost::shared_ptr<XRWHaulControl>, a Serializer registry of
// boost::intrusive_ptr<XRWHaulSerializerPrototype> and a Deserializer registry of
// boost::intrusive_ptr<XRWHaulDeserializerPrototype>, in that member order. The process-wide
// instance is XRWFunctionality<XRWHaulControlFactory>::kit().
//
// For each registry, named by kind and role (shown for Backup Control):
// - getBackupControlMultiplexer(): the registry itself, for registering creators; the
//   reference is valid as long as this factory lives.
// - getBackupControlLocal(provider, name): the registry's getLocal(provider, name).
// - getBackupControlAgent(eid, provider, name): the registry's getAgent(eid, provider, name),
//   the agent side whatever the provider says.
// - getBackupControl(eid, provider, name): the registry's get(eid, provider, name), the side
//   chosen from the provider and the EID.
// A getter adds nothing to its lookup: it returns the registry's result (an empty handle
// when nothing was made) and lets exceptions from creators and providers pass.
//
// Threads: no lock. Getters may run at once from any number of threads; registering into a
// registry must not overlap any getter or registration on that same registry (see
// XRWFunctionalMultiplexer). Plain value type: a copy is an independent set of 24
// registries sharing the creator objects; registering into a copy leaves the source as it
// was.
class XRW_API XRWHaulControlFactory {
public:
    XRWHaulControlFactory();
    XRWHaulControlFactory(const XRWHaulControlFactory& other);
    XRWHaulControlFactory& operator=(const XRWHaulControlFactory& other);
    ~XRWHaulControlFactory();

#define XRW_HAUL_REGISTRY(Kind, Role, Product)                                                     \
    XRWFunctionalMultiplexer<Product>& get##Kind##Role##Multiplexer();                             \
    Product get##Kind##Role##Local(boost::intrusive_ptr<XRWAccessProviderPrototype> provider,      \
                                   const std::string& name) const;                                 \
    Product get##Kind##Role##Agent(const XRWEID& eid,                                              \
                                   boost::intrusive_ptr<XRWAccessProviderPrototype> provider,      \
                                   const std::string& name) const;                                 \
    Product get##Kind##Role(const XRWEID& eid,                                                     \
                            boost::intrusive_ptr<XRWAccessProviderPrototype> provider,             \
                            const std::string& name) const;
#include "xrw/factory/XRWHaulControlFactory.def"

private:
#define XRW_HAUL_REGISTRY(Kind, Role, Product)                                                     \
    XRWFunctionalMultiplexer<Product> m_multiplexer##Kind##Role;
#include "xrw/factory/XRWHaulControlFactory.def"
};

extern template class XRW_API XRWFunctionality<XRWHaulControlFactory>;

} // namespace XRW
