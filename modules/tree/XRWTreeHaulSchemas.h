// SPDX-License-Identifier: Apache-2.0
// The declared parameters of the tree module's endpoints, and the parsing of their lists.
#pragma once

#include "modules/tree/XRWTreeHaulExport.h"
#include "xrw/module/XRWParameterSchema.h"

#include <string>
#include <vector>

namespace XRW {

// One schema per endpoint; each call builds a fresh copy. Lists (exclude, select) are one
// text value with the items separated by commas; "\," is a comma inside an item and "\\"
// a backslash.
class XRW_TREEHAUL_API XRWTreeHaulSchemas {
public:
    // Backup source: path, exclude, one-file-system, compression, level.
    static XRWParameterSchema directorySource();
    // Backup sink: path (or "-"), sync.
    static XRWParameterSchema archiveSink();
    // Restore and SelectiveRestore source: path (or "-").
    static XRWParameterSchema archiveSource();
    // Restore sink: path, in-place, special, numeric-owner, sync; with `selective` also
    // select (required).
    static XRWParameterSchema directorySink(bool selective);

    // The items of a comma-separated list (empty items dropped).
    static std::vector<std::string> splitList(const std::string& text);
};

} // namespace XRW
