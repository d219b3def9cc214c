// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeEntryName.h"

#include <cstdio>

namespace XRW {

// Makes entry names fit for one-line messages and breaks archive names into checked components.
// The functions share no state; split() followed by join() gives a plain relative name, so
// "./a//b/" becomes "a/b".
std::string XRWTreeEntryName::display(const std::string& name) {
    std::string shown = "'";
    for (const char c : name) {
        // Where char is signed, a byte such as 0xC3 would be negative and miss the >= 0x7f test.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n') {
            shown += "\\n";
        } else if (byte == '\\' || byte == '\'' || byte < 0x20 || byte >= 0x7f) {
            // The longest result is "\377" and its terminator, five bytes; a tab gives "\011".
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            shown += octal;
        } else {
            shown += c;
        }
    }
    return shown + "'";
}

bool XRWTreeEntryName::split(const std::string& name, std::vector<std::string>& components,
                             std::string& reason) {
    components.clear();
    if (!name.empty() && name[0] == '/') {
        reason = "an absolute name would be restored outside the target";
        return false;
    }
    std::size_t start = 0;
    // The <= allows one last pass at the end of the string: "a/" gives "a", then an empty
    // component that is dropped. An empty name succeeds with no components.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        std::string component = name.substr(start, end - start);
        if (component == "..") {
            reason = "a '..' component would be restored outside the target";
            // Removes what was already collected, such as "a" from "a/../b".
            components.clear();
            return false;
        }
        if (!component.empty() && component != ".") {
            components.push_back(std::move(component));
        }
        start = end + 1;
    }
    return true;
}

std::string XRWTreeEntryName::join(const std::vector<std::string>& components) {
    std::string joined;
    for (const auto& component : components) {
        if (!joined.empty()) {
            joined += '/';
        }
        joined += component;
    }
    return joined;
}

} // namespace XRW
