// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWModuleCatalog.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace XRW {

namespace {

// Compares kind first, then role, then name, using the enumerators' declaration order through
// their int values. std::cref makes the tuples hold references, so a sort does not copy two
// strings for every comparison.
bool before(const XRWModuleCatalogEntry& a, const XRWModuleCatalogEntry& b) {
    return std::make_tuple(int(a.kind), int(a.role), std::cref(a.name)) <
           std::make_tuple(int(b.kind), int(b.role), std::cref(b.name));
}

} // namespace

XRWModuleCatalog::XRWModuleCatalog() = default;
XRWModuleCatalog::~XRWModuleCatalog() = default;

XRWModuleCatalog& XRWModuleCatalog::instance() {
    // Made on first use, which is the first registration's constructor at the latest, so it
    // is destroyed after every registration object made later.
    static XRWModuleCatalog catalog;
    return catalog;
}

// Copies the entries of every open record under the lock and sorts the copy after releasing it, so
// registrations wait only for the copying. The result is a snapshot: a module registered or
// unloaded afterwards does not change it.
std::vector<XRWModuleCatalogEntry> XRWModuleCatalog::entries() const {
    std::vector<XRWModuleCatalogEntry> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& record : m_records) {
            all.insert(all.end(), record.second.entries.begin(), record.second.entries.end());
        }
    }
    std::sort(all.begin(), all.end(), before);
    return all;
}

// Filters the sorted snapshot from entries(). std::remove_if keeps the relative order of what
// stays, so the result needs no second sort.
std::vector<XRWModuleCatalogEntry> XRWModuleCatalog::entries(XRWHaulKind kind) const {
    std::vector<XRWModuleCatalogEntry> all = entries();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [kind](const XRWModuleCatalogEntry& e) { return e.kind != kind; }),
              all.end());
    return all;
}

std::vector<XRWModuleCatalogEntry> XRWModuleCatalog::entries(XRWHaulKind kind,
                                                             XRWHaulRole role) const {
    std::vector<XRWModuleCatalogEntry> all = entries();
    all.erase(std::remove_if(all.begin(), all.end(),
                             [kind, role](const XRWModuleCatalogEntry& e) {
                                 return e.kind != kind || e.role != role;
                             }),
              all.end());
    return all;
}

// Searches the records directly instead of going through entries(), so nothing is sorted and only
// the match is copied. Records are visited in the order they were opened; if two hold the same
// kind, role and name, the earlier one is returned.
std::optional<XRWModuleCatalogEntry> XRWModuleCatalog::find(XRWHaulKind kind, XRWHaulRole role,
                                                            const std::string& name) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& record : m_records) {
        for (const XRWModuleCatalogEntry& entry : record.second.entries) {
            if (entry.kind == kind && entry.role == role && entry.name == name) {
                return entry;
            }
        }
    }
    return std::nullopt;
}

std::vector<XRWRegistrationReport> XRWModuleCatalog::problems() const {
    std::vector<XRWRegistrationReport> all;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The map iterates by ascending key and open() hands out increasing keys, so this order is the
    // order in which the records were opened, with each record's reports in the order they were
    // added.
    for (const auto& record : m_records) {
        all.insert(all.end(), record.second.problems.begin(), record.second.problems.end());
    }
    return all;
}

std::vector<XRWRegistrationReport>
XRWModuleCatalog::problems(const XRWModuleDescriptor& module) const {
    std::vector<XRWRegistrationReport> all;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& record : m_records) {
        // Modules are told apart by the address of their descriptor, not by name, so two modules
        // that share a name keep separate reports. The pointer is only compared here, not
        // followed.
        if (record.second.descriptor == &module) {
            all.insert(all.end(), record.second.problems.begin(), record.second.problems.end());
        }
    }
    return all;
}

std::vector<XRWModuleInfo> XRWModuleCatalog::modules() const {
    std::vector<XRWModuleInfo> all;
    std::vector<const XRWModuleDescriptor*> seen;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& record : m_records) {
        // One module may hold several records, one for each registration. With records 1, 2 and 3
        // opened by descriptors A, B and A, the third is skipped and the result is A, B.
        if (std::find(seen.begin(), seen.end(), record.second.descriptor) == seen.end()) {
            seen.push_back(record.second.descriptor);
            all.push_back(record.second.info);
        }
    }
    return all;
}

std::uint64_t XRWModuleCatalog::open(const XRWModuleDescriptor& module, const XRWModuleInfo& info) {
    Record record;
    record.descriptor = &module;
    record.info = info;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keys start at 1 and are not reused after close(), so a key kept from a closed record finds
    // nothing instead of another module's record.
    const std::uint64_t key = m_next++;
    m_records.emplace(key, std::move(record));
    return key;
}

void XRWModuleCatalog::add(std::uint64_t record, XRWModuleCatalogEntry entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_records.find(record);
    // An entry for a closed or unknown record is dropped without an error; report() treats its
    // argument the same way.
    if (found != m_records.end()) {
        found->second.entries.push_back(std::move(entry));
    }
}

void XRWModuleCatalog::report(std::uint64_t record, XRWRegistrationReport report) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_records.find(record);
    if (found != m_records.end()) {
        found->second.problems.push_back(std::move(report));
    }
}

void XRWModuleCatalog::close(std::uint64_t record) noexcept {
    Record closed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_records.find(record);
        // Closing an unknown or already closed record does nothing, so a repeated close is
        // harmless.
        if (found == m_records.end()) {
            return;
        }
        closed = std::move(found->second);
        m_records.erase(found);
    }
    // `closed` is destroyed here, outside the lock.
}

} // namespace XRW
