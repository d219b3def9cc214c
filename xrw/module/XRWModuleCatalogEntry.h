// SPDX-License-Identifier: Apache-2.0
// One creator in the catalog: where it is registered, what it is, its parameters, its module.
#pragma once

#include "xrw/module/XRWHaulCapabilities.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWHaulRole.h"
#include "xrw/module/XRWModuleInfo.h"
#include "xrw/module/XRWParameterSchema.h"
#include "xrw/runtime/XRWExport.h"

#include <string>

namespace XRW {

// A copy, owned by whoever holds it; valid after the module is unloaded.
struct XRW_KIT_API XRWModuleCatalogEntry {
    XRWHaulKind kind = XRWHaulKind::Backup;
    XRWHaulRole role = XRWHaulRole::Control;
    std::string name;
    std::string description; // one line
    XRWParameterSchema schema;
    XRWModuleInfo module;
    // What the haul declared it does; only a control's entry carries a declaration.
    XRWHaulCapabilities capabilities;
};

} // namespace XRW
