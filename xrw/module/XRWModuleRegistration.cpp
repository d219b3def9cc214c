// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWModuleRegistration.h"

#include "xrw/module/XRWModuleCatalog.h"
#include "xrw/runtime/XRWLogger.h"

namespace XRW {

// Carries out one module's registrations and undoes them when the object goes. The constructor
// settles whether the module is compatible and opens a catalog record under the id that later
// calls pass back. The add templates in the header try the factory first and then hand the outcome
// to record(), which reports it and adds a catalog entry for what the factory stored.
XRWModuleRegistration::XRWModuleRegistration(const XRWModuleDescriptor& module,
                                             XRWHaulControlFactory& factory)
    : m_factory(&factory)
    , m_info(XRWModuleInfo::from(module)) {
    m_accepted = XRWModuleInfo::compatible(module, &m_refusal);
    m_record = XRWModuleCatalog::instance().open(module, m_info);
}

XRWModuleRegistration::~XRWModuleRegistration() {
    // Entries leave the catalog before the creators leave the factory, so the catalog does not go
    // on listing names whose creators are gone.
    XRWModuleCatalog::instance().close(m_record);
    m_scope.reset();
}

bool XRWModuleRegistration::record(XRWHaulKind kind, XRWHaulRole role, const std::string& name,
                                   const std::string& description, XRWParameterSchema schema,
                                   XRWHaulCapabilities capabilities,
                                   const XRWRegistrationResult* result) {
    XRWModuleCatalog& catalog = XRWModuleCatalog::instance();
    XRWRegistrationReport report;
    report.module = m_info;
    report.kind = kind;
    report.role = role;
    report.name = name;
    report.refused = result == nullptr;
    report.result = result == nullptr ? XRWRegistrationResult::EmptyCreator : *result;
    const bool stored = result != nullptr && *result == XRWRegistrationResult::Registered;
    if (report.refused) {
        report.detail = m_refusal;
    } else if (report.result == XRWRegistrationResult::Duplicate) {
        const std::optional<XRWModuleCatalogEntry> holder = catalog.find(kind, role, name);
        report.detail = holder ? "already registered by module " + holder->module.label()
                               : "the name is already registered, not by a module";
    } else if (report.result == XRWRegistrationResult::EmptyCreator) {
        report.detail = "the creator is empty";
    } else if (stored) {
        report.detail = schema.definitionError();
    }
    m_reports.push_back(report);
    // A creator stored with a schema the module declared wrongly is in use, but every record
    // will fail validation: the host hears of it now, as a problem.
    const bool problem = !stored || !report.detail.empty();
    if (problem) {
        Log.put(3, "[XRWModuleRegistration] %s", report.message().c_str());
        catalog.report(m_record, report);
    }
    if (stored) {
        XRWModuleCatalogEntry entry;
        entry.kind = kind;
        entry.role = role;
        entry.name = name;
        entry.description = description;
        entry.schema = std::move(schema);
        entry.module = m_info;
        entry.capabilities = std::move(capabilities);
        catalog.add(m_record, std::move(entry));
    }
    return stored;
}

} // namespace XRW
