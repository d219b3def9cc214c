// SPDX-License-Identifier: Apache-2.0
#include "xrw/runtime/XRWConfiguration.h"

namespace XRW {

// Answers lookups from a configuration snapshot taken once, when getLocalConfig() reads the
// store's current one. Objects and their iterators share that snapshot, so a later install,
// setValue or clear in the store changes nothing for them, and seeing a newer configuration needs
// a new getLocalConfig() call. With no configuration installed the snapshot is null and lookups
// return -1.
XRWConfiguration XRWConfiguration::getLocalConfig() {
    return XRWConfiguration(XRWConfigurationStore::current());
}

XRWConfiguration::XRWConfiguration(std::shared_ptr<const XRWConfigurationStore> snapshot)
    : m_snapshot(std::move(snapshot)) {}

XRWConfiguration::~XRWConfiguration() = default;

int XRWConfiguration::findMapping(const XRWEID& eid, XRWConnectionInfo& info) const {
    if (!m_snapshot) {
        return -1;
    }
    auto found = m_snapshot->m_mappings.find(eid);
    if (found == m_snapshot->m_mappings.end()) {
        return -1;
    }
    info = found->second;
    return 0;
}

XRWConfigurationIterator* XRWConfiguration::getIterator() const {
    if (!m_snapshot) {
        return nullptr;
    }
    // The iterator shares ownership of the snapshot, so it may outlive this object.
    return new XRWConfigurationIterator(m_snapshot);
}

XRWConfigurationIterator::XRWConfigurationIterator(
    std::shared_ptr<const XRWConfigurationStore> snapshot)
    : m_snapshot(std::move(snapshot)) {}

XRWConfigurationIterator::~XRWConfigurationIterator() = default;

int XRWConfigurationIterator::getValue(std::string& value, const std::string& key) {
    if (!m_snapshot) {
        return -1;
    }
    auto found = m_snapshot->m_settings.find(key);
    if (found == m_snapshot->m_settings.end()) {
        return -1;
    }
    value = found->second;
    return 0;
}

} // namespace XRW
