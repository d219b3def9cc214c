// SPDX-License-Identifier: Apache-2.0
// One registration a module asked for and what the factory answered.
#pragma once

#include "xrw/factory/XRWRegistrationResult.h"
#include "xrw/module/XRWHaulKind.h"
#include "xrw/module/XRWHaulRole.h"
#include "xrw/module/XRWModuleInfo.h"
#include "xrw/runtime/XRWExport.h"

#include <string>

namespace XRW {

// Kept by XRWModuleRegistration for every add, and by XRWModuleCatalog for the problems:
// those that did not store their creator (a Duplicate, an EmptyCreator, a refusal) and those
// that stored it with a parameter schema that has a definition error, so each reaches the
// host.
struct XRW_KIT_API XRWRegistrationReport {
    XRWModuleInfo module;
    XRWHaulKind kind = XRWHaulKind::Backup;
    XRWHaulRole role = XRWHaulRole::Control;
    std::string name;
    XRWRegistrationResult result = XRWRegistrationResult::Registered;
    // True when nothing was tried because the module's library version is incompatible
    // (`result` is then meaningless).
    bool refused = false;
    // For a problem: who holds the name ("already registered by module file 1.0.0"), why
    // the registration was refused (the module's library version), or, for a creator that
    // was registered, the definition error of its parameter schema.
    std::string detail;

    // One line for people: "module tar 1.0.0: Backup Serializer 'tar' not registered:
    // Duplicate (already registered by module file 0.1.0)".
    std::string message() const;
};

} // namespace XRW
