// SPDX-License-Identifier: Apache-2.0
#include "xrw/stream/XRWHaulResults.h"

#include <cerrno>
#include <cstdlib>

namespace XRW {

const std::string* XRWHaulResults::get(const std::string& key) const {
    const Values::const_iterator found = m_values.find(key);
    return found == m_values.end() ? nullptr : &found->second;
}

std::uint64_t XRWHaulResults::count(const std::string& key, std::uint64_t fallback) const {
    const std::string* value = get(key);
    if (value == nullptr || value->empty() ||
        value->find_first_not_of("0123456789") != std::string::npos) {
        return fallback;
    }
    errno = 0;
    const unsigned long long parsed = std::strtoull(value->c_str(), nullptr, 10);
    return errno == ERANGE ? fallback : static_cast<std::uint64_t>(parsed);
}

void XRWHaulResults::fillFrom(const XRWHaulResults& other) {
    m_values.insert(other.m_values.begin(), other.m_values.end());
}

} // namespace XRW
