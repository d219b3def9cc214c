// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWParameterRecord.h"

namespace XRW {

XRWParameterRecord::XRWParameterRecord(std::initializer_list<Values::value_type> values)
    : m_values(values) {}

XRWParameterRecord::XRWParameterRecord(Values values)
    : m_values(std::move(values)) {}

XRWParameterRecord::~XRWParameterRecord() = default;

void XRWParameterRecord::set(const std::string& key, std::string value) {
    m_values[key] = std::move(value);
}

bool XRWParameterRecord::erase(const std::string& key) {
    return m_values.erase(key) != 0;
}

bool XRWParameterRecord::has(const std::string& key) const {
    return m_values.count(key) != 0;
}

const std::string* XRWParameterRecord::get(const std::string& key) const {
    const auto found = m_values.find(key);
    return found == m_values.end() ? nullptr : &found->second;
}

} // namespace XRW
