// SPDX-License-Identifier: Apache-2.0
// Read access to the settings of one configuration snapshot.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <memory>
#include <string>

namespace XRW {

class XRWConfigurationStore;

// Made by XRWConfiguration::getIterator(); the caller owns it and deletes it. It reads the
// snapshot it was made from, whatever the store does afterwards.
class XRW_RUNTIME_API XRWConfigurationIterator {
public:
    explicit XRWConfigurationIterator(std::shared_ptr<const XRWConfigurationStore> snapshot);
    virtual ~XRWConfigurationIterator();

    // Writes the value of `key` into `value` and returns 0; non-zero, `value` untouched, when
    // the key is not set.
    int getValue(std::string& value, const std::string& key);

private:
    std::shared_ptr<const XRWConfigurationStore> m_snapshot;
};

} // namespace XRW
