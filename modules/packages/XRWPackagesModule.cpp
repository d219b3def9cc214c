// SPDX-License-Identifier: Apache-2.0
// The module's descriptor and its one registration: the "apt" package migration.
#include "modules/packages/XRWPackagesSink.h"
#include "modules/packages/XRWPackagesSource.h"
#include "xrw/module/XRWModuleDescriptor.h"
#include "xrw/stream/XRWStreamModuleRegistration.h"

// Describes the module to the program and offers one haul, in which a source and a sink of this
// module are paired and streamed.
XRW_MODULE("apt", "1.0.0", "Apache-2.0",
           "Carries a Debian system's package state (packages, marks, holds, sources) to another");

namespace {

using namespace XRW;

const XRWStreamModuleRegistration registrations([](XRWStreamModuleRegistration& module) {
    // Both factories build a new object on each call, so two runs share no received bytes, plan or
    // settings.
    module.addStreamHaul(
        XRWHaulKind::PkgMMigrate, "apt", "a Debian system's packages, marks, holds and sources",
        XRWPackagesSource::schema(), XRWPackagesSink::schema(),
        [] { return std::make_unique<XRWPackagesSource>(); },
        [] { return std::make_unique<XRWPackagesSink>(); },
        XRWHaulCapabilities::stream().counting("packages"));
});

} // namespace
