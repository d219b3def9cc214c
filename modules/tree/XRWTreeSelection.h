// SPDX-License-Identifier: Apache-2.0
// Which archive entries a selective restore takes: names or globs, a directory selecting
// all it holds, and the selectors that matched nothing.
#pragma once

#include "modules/tree/XRWTreeHaulExport.h"

#include <string>
#include <vector>

namespace XRW {

// A selector is an entry name ("etc/hosts", "./etc/" and "etc" are the same) or an
// fnmatch(3) glob when it holds '*', '?' or '[' (a '*' also matches '/', as in tar); such a
// selector also selects an entry of exactly its own name ("br[1]" selects "br[1]"). An
// entry is selected when a selector matches its name or the name of a directory above it.
// "." selects everything, and so does an empty selector list. One object per run; one thread.
class XRW_TREEHAUL_API XRWTreeSelection {
public:
    XRWTreeSelection() = default;
    explicit XRWTreeSelection(const std::vector<std::string>& selectors);

    bool selectsAll() const { return m_selectors.empty(); }
    // Whether the entry with these components (as XRWTreeEntryName::split gives them) is
    // selected; records every selector that matches it.
    bool selects(const std::vector<std::string>& components);
    // The selectors, as given, that have matched no entry so far.
    std::vector<std::string> unmatched() const;

private:
    struct Selector {
        std::string given;
        std::string normalized;
        bool glob = false;
        bool matched = false;
    };
    std::vector<Selector> m_selectors;
};

} // namespace XRW
