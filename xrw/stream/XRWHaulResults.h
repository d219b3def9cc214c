// SPDX-License-Identifier: Apache-2.0
// What a haul hands back to its host when it ends: named results as text.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace XRW {

// Key -> value, in key order. The keys a host such as the runner reads (a module may add
// its own; hosts show those as they are):
//
//   bytes      decimal count of the bytes of data the haul moved (the summary's "N bytes")
//   items      decimal count of the items moved, for a haul that counts items
//              (XRWHaulCapabilities::progressUnit names them)
//   digest     lower-case hexadecimal SHA-256 of the content, when the haul took one
//   verified   "yes" when the sink compared what it wrote with what the source read and
//              they agreed, "no" when it could not compare
//   warnings   the warnings the haul gave, one a line (empty: none); the runner prints
//              each and ends with the status of a haul with warnings
//
// Plain value type.
class XRW_KIT_API XRWHaulResults {
public:
    using Values = std::map<std::string, std::string>;

    void set(const std::string& key, std::string value) { m_values[key] = std::move(value); }
    void setCount(const std::string& key, std::uint64_t value) {
        m_values[key] = std::to_string(value);
    }
    // The value under `key`, or null.
    const std::string* get(const std::string& key) const;
    // The value under `key` read as a decimal count; `fallback` when absent or not one.
    std::uint64_t count(const std::string& key, std::uint64_t fallback = 0) const;
    // Adds every key of `other` this map lacks.
    void fillFrom(const XRWHaulResults& other);

    const Values& values() const { return m_values; }
    bool empty() const { return m_values.empty(); }

private:
    Values m_values;
};

} // namespace XRW
