// SPDX-License-Identifier: Apache-2.0
// The factory's operation kinds as values, with their names.
#pragma once

#include "xrw/runtime/XRWExport.h"

#include <string>
#include <vector>

namespace XRW {

// One enumerator per kind of XRWHaulControlFactory.def, in its order: Backup, Restore,
// SelectiveRestore, MigrateV2P, MigrateP2V, MigrateV2V, File, PkgMMigrate.
enum class XRWHaulKind {
#define XRW_HAUL_CONTROL_REGISTRY(Kind) Kind,
#include "xrw/factory/XRWHaulControlFactory.def"
};

// The kind's name as the factory spells it ("Backup", "PkgMMigrate").
XRW_KIT_API const char* toString(XRWHaulKind kind);

// The kind named `name`, compared without regard to letter case ("backup", "FILE"); false
// when there is none.
XRW_KIT_API bool parseHaulKind(const std::string& name, XRWHaulKind* kind);

// Every kind, in the factory's order.
XRW_KIT_API const std::vector<XRWHaulKind>& allHaulKinds();

} // namespace XRW
