// SPDX-License-Identifier: Apache-2.0
#include "modules/tree/XRWTreeSelection.h"

#include <fnmatch.h>

namespace XRW {

// Decides which archive entries a selective restore takes. The constructor normalises each
// selector once, selects() tests an entry's components against them and marks those that matched,
// and unmatched() reports the rest as they were given. It is therefore meaningful only after every
// entry has been offered.
XRWTreeSelection::XRWTreeSelection(const std::vector<std::string>& selectors) {
    for (const auto& given : selectors) {
        Selector selector;
        selector.given = given;
        std::string name = given;
        while (name.compare(0, 2, "./") == 0) {
            name.erase(0, 2);
        }
        while (name.size() > 1 && name.back() == '/') {
            name.pop_back();
        }
        if (name == ".") {
            name.clear();
        }
        selector.normalized = name;
        selector.glob = name.find_first_of("*?[") != std::string::npos;
        m_selectors.push_back(std::move(selector));
    }
}

bool XRWTreeSelection::selects(const std::vector<std::string>& components) {
    if (m_selectors.empty()) {
        return true;
    }
    bool selected = false;
    for (auto& selector : m_selectors) {
        // An empty normalised name, from "." or "./", means the root and selects every entry.
        if (selector.normalized.empty()) {
            selector.matched = true;
            selected = true;
        }
    }
    std::string prefix;
    for (const auto& component : components) {
        if (!prefix.empty()) {
            prefix += '/';
        }
        prefix += component;
        // Testing each prefix lets "a/b" select "a/b/c". The loops do not stop at a match, so
        // overlapping selectors are all marked. Without FNM_PATHNAME, '*' also matches '/'.
        for (auto& selector : m_selectors) {
            // A name that also reads as a glob ("br[1]") selects itself first.
            const bool match =
                selector.normalized == prefix ||
                (selector.glob && ::fnmatch(selector.normalized.c_str(), prefix.c_str(), 0) == 0);
            if (match) {
                selector.matched = true;
                selected = true;
            }
        }
    }
    return selected;
}

std::vector<std::string> XRWTreeSelection::unmatched() const {
    std::vector<std::string> names;
    for (const auto& selector : m_selectors) {
        if (!selector.matched) {
            names.push_back(selector.given);
        }
    }
    return names;
}

} // namespace XRW
