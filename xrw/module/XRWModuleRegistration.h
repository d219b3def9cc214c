// SPDX-License-Identifier: Apache-2.0
// A module's registrations: its creators in the factory and their catalog entries, undone at
// unload.
#pragma once

#include "xrw/factory/XRWFunctionality.h"
#include "xrw/factory/XRWHaulControlFactory.h"
#include "xrw/factory/XRWRegistrationResult.h"
#include "xrw/factory/XRWScopedRegistration.h"
#include "xrw/module/XRWHaulCapabilities.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWHaulRegistries.h"
#include "xrw/module/XRWHaulRole.h"
#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/module/XRWParameterSchema.h"
#include "xrw/module/XRWRegistrationReport.h"
#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#if defined(__GNUC__) && !defined(_WIN32)
#define XRW_MODULE_LOCAL __attribute__((visibility("hidden")))
#else
#define XRW_MODULE_LOCAL
#endif

namespace XRW {

// Kept by a module in one static object, beside its XRW_MODULE declaration:
//
//   XRW_MODULE("tar", "1.0.0", "Apache-2.0", "Backup and restore as tar archives");
//   namespace {
//   struct Registrations {
//       XRW::XRWModuleRegistration module;
//       Registrations() {
//           module.addSerializer(XRW::XRWHaulKind::Backup, "tar", "reads a directory tree", schema,
//                                [](boost::intrusive_ptr<XRW::XRWAccessProviderPrototype> p) { ...
//                                });
//       }
//   } const registrations;
//   }
//
// Each add puts a local creator into the (kind, role) registry of the factory (the
// process-wide kit by default) through an XRWScopedRegistration, and, when the factory
// stored it, an entry {kind, role, name, description, schema, module} into
// XRWModuleCatalog. Every add's outcome is kept in reports(); one that stored nothing
// (Duplicate: the name is taken, and the first entry stays; EmptyCreator), and one stored
// with a schema that has a definition error, is also reported to the catalog, where the
// host (XRWModuleLoader, xrw-haul list) finds it. The destructor takes out exactly what
// this registration stored, from the catalog and the factory.
//
// A registration made with a descriptor whose library version is not compatible with the
// running library (XRWModuleInfo::compatible) stores nothing: every add returns false and is
// reported with the reason, and the loader refuses the module.
//
// Adding and undoing register into the factory, so its threading rule holds: no lookup on
// the same registry may overlap them (a module registers while it is being loaded). Not
// copyable or movable; one thread at a time.
class XRW_KIT_API XRWModuleRegistration {
public:
#if !defined(XRW_BUILDING_HAULKIT)
    // For this module: the descriptor of XRW_MODULE in the same shared object, the kit.
    // Hidden, so it is compiled into the module that uses it (and not into the library,
    // which has no descriptor of its own).
    XRW_MODULE_LOCAL XRWModuleRegistration()
        : XRWModuleRegistration(XRWThisModule::descriptor(),
                                XRWFunctionality<XRWHaulControlFactory>::kit()) {}
#endif
    // For the module `module` describes, registering into `factory` (which must outlive
    // this object).
    XRWModuleRegistration(const XRWModuleDescriptor& module, XRWHaulControlFactory& factory);
    ~XRWModuleRegistration();

    XRWModuleRegistration(const XRWModuleRegistration&) = delete;
    XRWModuleRegistration& operator=(const XRWModuleRegistration&) = delete;

    // Registers `creator` (a creator handle or a callable taking the access provider, as
    // XRWScopedRegistration::addLocalCreator takes) under `name` in the (kind, role)
    // registry, with a one-line description and the schema of the parameter record the
    // creator's product reads (none for a control without parameters). True when the
    // factory stored it; the outcome is in reports() either way.
    template <class Creator>
    bool addControl(XRWHaulKind kind, const std::string& name, const std::string& description,
                    XRWParameterSchema schema, Creator&& creator) {
        return added(&XRWHaulRegistries::control, kind, XRWHaulRole::Control, name, description,
                     std::move(schema), XRWHaulCapabilities(), std::forward<Creator>(creator));
    }
    // The same for a control that declares what it does (the catalog entry carries it).
    template <class Creator>
    bool addControl(XRWHaulKind kind, const std::string& name, const std::string& description,
                    XRWHaulCapabilities capabilities, Creator&& creator) {
        return added(&XRWHaulRegistries::control, kind, XRWHaulRole::Control, name, description,
                     XRWParameterSchema(), std::move(capabilities), std::forward<Creator>(creator));
    }
    template <class Creator>
    bool addSerializer(XRWHaulKind kind, const std::string& name, const std::string& description,
                       XRWParameterSchema schema, Creator&& creator) {
        return added(&XRWHaulRegistries::serializer, kind, XRWHaulRole::Serializer, name,
                     description, std::move(schema), XRWHaulCapabilities(),
                     std::forward<Creator>(creator));
    }
    template <class Creator>
    bool addDeserializer(XRWHaulKind kind, const std::string& name, const std::string& description,
                         XRWParameterSchema schema, Creator&& creator) {
        return added(&XRWHaulRegistries::deserializer, kind, XRWHaulRole::Deserializer, name,
                     description, std::move(schema), XRWHaulCapabilities(),
                     std::forward<Creator>(creator));
    }

    // Whether the module's library version is compatible (see the class comment).
    bool accepted() const {
        return m_accepted;
    }
    // Why not, when not accepted.
    const std::string& refusal() const {
        return m_refusal;
    }

    // Every add's outcome, in call order.
    const std::vector<XRWRegistrationReport>& reports() const {
        return m_reports;
    }

private:
    // Adds `creator` to the (kind, role) registry that `registry` finds in the factory, once
    // the module is accepted, and records the outcome.
    template <class Registry, class Creator>
    bool added(Registry& (*registry)(XRWHaulControlFactory&, XRWHaulKind), XRWHaulKind kind,
               XRWHaulRole role, const std::string& name, const std::string& description,
               XRWParameterSchema schema, XRWHaulCapabilities capabilities, Creator&& creator) {
        if (!m_accepted) {
            return record(kind, role, name, description, std::move(schema), std::move(capabilities),
                          nullptr);
        }
        const XRWRegistrationResult result = m_scope.addLocalCreator(
            registry(*m_factory, kind), name, std::forward<Creator>(creator));
        return record(kind, role, name, description, std::move(schema), std::move(capabilities),
                      &result);
    }

    // Keeps the report of one add (`result` null: refused) and tells the catalog; true when
    // the entry was stored.
    bool record(XRWHaulKind kind, XRWHaulRole role, const std::string& name,
                const std::string& description, XRWParameterSchema schema,
                XRWHaulCapabilities capabilities, const XRWRegistrationResult* result);

protected:
    // The factory this registration registers into.
    XRWHaulControlFactory& factory() const {
        return *m_factory;
    }

private:
    XRWHaulControlFactory* m_factory;
    XRWModuleInfo m_info;
    bool m_accepted = false;
    std::string m_refusal;
    std::uint64_t m_record = 0;
    XRWScopedRegistration m_scope;
    std::vector<XRWRegistrationReport> m_reports;
};

} // namespace XRW
