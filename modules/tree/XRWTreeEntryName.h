// SPDX-License-Identifier: Apache-2.0
// Entry names of tree archives: how they are shown in messages and how a name read from an
// archive is checked and split before anything is created for it.
#pragma once

#include "modules/tree/XRWTreeHaulExport.h"

#include <string>
#include <vector>

namespace XRW {

// Stateless helpers; any thread.
class XRW_TREEHAUL_API XRWTreeEntryName {
public:
    // `name` in single quotes with backslash, quote and every byte that is not printable
    // ASCII written as \ooo octal (a newline as \n), so that a message is one line.
    static std::string display(const std::string& name);

    // Splits an archive entry name into the components it names below the target: empty
    // and "." components are dropped, so "./" and "." give no components (the target
    // itself). Returns false with `reason` set for a name that could leave the target: an
    // absolute name or one with a ".." component.
    static bool split(const std::string& name, std::vector<std::string>& components,
                      std::string& reason);

    // The components joined with '/'.
    static std::string join(const std::vector<std::string>& components);
};

} // namespace XRW
