// SPDX-License-Identifier: Apache-2.0
// The agent's local configuration, as one consistent view.
#pragma once

#include "xrw/runtime/XRWConfigurationIterator.h"
#include "xrw/runtime/XRWConfigurationStore.h"
#include "xrw/runtime/XRWConnectionInfo.h"
#include "xrw/runtime/XRWEID.h"

#include <memory>

namespace XRW {

// A value type over the snapshot that was current when getLocalConfig() was called.
class XRW_RUNTIME_API XRWConfiguration {
public:
    static XRWConfiguration getLocalConfig();

    XRWConfiguration(const XRWConfiguration&) = default;
    XRWConfiguration& operator=(const XRWConfiguration&) = default;
    virtual ~XRWConfiguration();

    // Writes the connection info mapped to `eid` into `info` and returns 0; non-zero, with
    // `info` untouched, when there is no mapping (or no configuration).
    int findMapping(const XRWEID& eid, XRWConnectionInfo& info) const;

    // A new iterator over the settings, owned by the caller; null when there is no
    // configuration.
    XRWConfigurationIterator* getIterator() const;

private:
    explicit XRWConfiguration(std::shared_ptr<const XRWConfigurationStore> snapshot);

    std::shared_ptr<const XRWConfigurationStore> m_snapshot;
};

} // namespace XRW
