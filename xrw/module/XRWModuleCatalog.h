// SPDX-License-Identifier: Apache-2.0
// The process-wide list of what modules registered: kind, role, name, module and schema.
#pragma once

#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWHaulRole.h"
#include "xrw/module/XRWModuleCatalogEntry.h"
#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/module/XRWModuleInfo.h"
#include "xrw/module/XRWRegistrationReport.h"
#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace XRW {

// Filled by XRWModuleRegistration only: each registration opens a record, adds an entry
// for every creator the factory stored, a report for every one it did not (Duplicate,
// EmptyCreator, refused) and for every one stored with a wrongly declared schema, and
// closes the record in its destructor, which runs while its module is unloaded, so the
// catalog never lists a creator whose code is gone. What it hands out are copies.
//
// Threads: every member may be called from any thread at once (one internal lock, never
// held while calling out).
class XRW_KIT_API XRWModuleCatalog {
public:
    // The process-wide catalog (lives as long as the haul library is loaded).
    static XRWModuleCatalog& instance();

    // Entries in (kind, role, name) order: all, of one kind, or of one kind and role.
    std::vector<XRWModuleCatalogEntry> entries() const;
    std::vector<XRWModuleCatalogEntry> entries(XRWHaulKind kind) const;
    std::vector<XRWModuleCatalogEntry> entries(XRWHaulKind kind, XRWHaulRole role) const;

    // The entry registered under (kind, role, name), if a module registered one.
    std::optional<XRWModuleCatalogEntry> find(XRWHaulKind kind, XRWHaulRole role,
                                              const std::string& name) const;

    // The reported problems (see the class comment), in the order they were made: of every
    // open record, or only of those made with `module`'s descriptor.
    std::vector<XRWRegistrationReport> problems() const;
    std::vector<XRWRegistrationReport> problems(const XRWModuleDescriptor& module) const;

    // The modules with an open record, in the order they opened one (each once).
    std::vector<XRWModuleInfo> modules() const;

    // For XRWModuleRegistration: open a record for a module and get its key; add an
    // entry or a report under it; close it (takes out everything it added).
    std::uint64_t open(const XRWModuleDescriptor& module, const XRWModuleInfo& info);
    void add(std::uint64_t record, XRWModuleCatalogEntry entry);
    void report(std::uint64_t record, XRWRegistrationReport report);
    void close(std::uint64_t record) noexcept;

    XRWModuleCatalog(const XRWModuleCatalog&) = delete;
    XRWModuleCatalog& operator=(const XRWModuleCatalog&) = delete;

private:
    XRWModuleCatalog();
    ~XRWModuleCatalog();

    struct Record {
        const XRWModuleDescriptor* descriptor = nullptr;
        XRWModuleInfo info;
        std::vector<XRWModuleCatalogEntry> entries;
        std::vector<XRWRegistrationReport> problems;
    };

    mutable std::mutex m_mutex;
    std::uint64_t m_next = 1;
    std::map<std::uint64_t, Record> m_records;
};

} // namespace XRW
