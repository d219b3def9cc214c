// SPDX-License-Identifier: Apache-2.0
#include "xrw/module/XRWHaulRole.h"

namespace XRW {

// parseHaulRole matches input against these same strings, so renaming one changes what is accepted
// as well as what is printed.
const char* toString(XRWHaulRole role) {
    switch (role) {
    case XRWHaulRole::Control:
        return "Control";
    case XRWHaulRole::Serializer:
        return "Serializer";
    case XRWHaulRole::Deserializer:
        return "Deserializer";
    }
    // Reached only by a value cast from outside the enumerators; without it the function would end
    // with no result.
    return "?";
}

bool parseHaulRole(const std::string& name, XRWHaulRole* role) {
    for (const XRWHaulRole candidate : allHaulRoles()) {
        const std::string known = toString(candidate);
        // Unequal lengths fail first, which keeps known[i] in range below and makes an empty name
        // match nothing.
        bool same = known.size() == name.size();
        for (std::size_t i = 0; same && i < name.size(); ++i) {
            const auto lower = [](char c) {
                return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
            };
            same = lower(known[i]) == lower(name[i]);
        }
        if (same) {
            *role = candidate;
            return true;
        }
    }
    return false;
}

const std::vector<XRWHaulRole>& allHaulRoles() {
    static const std::vector<XRWHaulRole> roles = {XRWHaulRole::Control, XRWHaulRole::Serializer,
                                                   XRWHaulRole::Deserializer};
    return roles;
}

} // namespace XRW
